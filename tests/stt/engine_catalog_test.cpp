/*
 * Pins the engine catalogue: describeEngine's labels, flags, model lists and feature rows for each
 * kind, and the engineOps table that the factories and language list read. The tests walk the nine
 * kinds in kAllKinds and compare against literal rows, so changing a label or model list means
 * changing its row here. Values outside the nine kinds map to whisper.cpp's entry in both tables.
 * Ampersands mark menu accelerators and may appear only in menuLabel.
 */
#include "stt/engine_catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stt/live_stt.h"
#include "stt/stt_engine.h"

namespace velquarin::stt {
namespace {

// The nine kinds the catalogue has rows for; 9 is used below as the first value outside them.
constexpr EngineKind kAllKinds[] = {
    EngineKind::whisperCpp, EngineKind::ct2,    EngineKind::openAi, EngineKind::groq,         EngineKind::deepgram,
    EngineKind::assemblyAi, EngineKind::google, EngineKind::azure,  EngineKind::speechmatics,
};

// Keeps the ids in order, so model lists compare with their order.
std::vector<std::string> ids(const std::vector<CatalogChoice>& choices) {
  std::vector<std::string> out;
  for (const CatalogChoice& choice : choices) out.push_back(choice.id);
  return out;
}

// features holds only each row's count; the feature labels and switches are checked in
// FeatureRowsEditTheirOwnSwitch.
TEST(EngineCatalogTest, EveryRowHasItsLabelsFlagsAndModels) {
  struct Row {
    EngineKind kind;
    std::string menuLabel;
    std::string autoDetectLabel;
    bool hasPrompt;
    bool temperature, gpu, live;
    std::vector<std::string> modelIds;
    std::size_t features;
  };
  // clang-format off
  const std::vector<Row> rows = {
      {EngineKind::whisperCpp, "&whisper.cpp (local)", "Auto-detect (one language per utterance)", true,
       false, true, false,
       {"ggml-small.bin", "ggml-medium-q5_0.bin", "ggml-medium.bin", "ggml-medium-pt.bin",
        "ggml-large-v3-turbo.bin"},
       0},
      {EngineKind::ct2, "faster-whisper &CT2 (local)", "Auto-detect (one language per utterance)", false,
       false, true, false, {"faster-whisper-large-v3-turbo-ct2"}, 0},
      {EngineKind::openAi, "&OpenAI", "Auto-detect (one language per utterance)", true, true, false, true,
       {"gpt-transcribe", "whisper-1"}, 0},
      {EngineKind::groq, "&Groq Whisper", "Auto-detect (one language per utterance)", true, true, false,
       false, {"whisper-large-v3", "whisper-large-v3-turbo", "distil-whisper-large-v3-en"}, 0},
      {EngineKind::deepgram, "&Deepgram", "Auto-detect (switches language mid-sentence)", true, false,
       false, true, {"nova-3", "nova-2"}, 8},
      {EngineKind::assemblyAi, "&AssemblyAI", "Auto-detect (one language per utterance)", true, false,
       false, true, {"universal-3-5-pro", "universal-3-pro", "universal-2"}, 5},
      {EngineKind::google, "Google &Speech-to-Text", "", true, false, false, false,
       {"latest_short", "latest_long", "command_and_search", "phone_call", "video"}, 5},
      {EngineKind::azure, "&Azure AI Speech", "Auto-detect (labels each phrase separately)", true, false,
       false, false, {}, 1},
      {EngineKind::speechmatics, "Speech&matics", "Auto-detect (melia-1 only)", true, false, false, true,
       {"melia-1", "enhanced", "standard"}, 0},
  };
  // clang-format on
  for (const Row& row : rows) {
    SCOPED_TRACE(row.menuLabel);
    const EngineInfo info = describeEngine(row.kind);
    EXPECT_EQ(info.kind, row.kind);
    EXPECT_EQ(info.menuLabel, row.menuLabel);
    EXPECT_EQ(info.autoDetectLabel, row.autoDetectLabel);
    // hasPrompt means a non-empty promptLabel, so CT2 (empty label) has none; Google's empty
    // autoDetectLabel and Azure's empty model list are also pinned by these rows.
    EXPECT_EQ(!info.promptLabel.empty(), row.hasPrompt);
    EXPECT_EQ(info.hasTemperature, row.temperature);
    EXPECT_EQ(info.hasGpuChoice, row.gpu);
    EXPECT_EQ(info.hasLive, row.live);
    EXPECT_EQ(ids(info.models), row.modelIds);
    EXPECT_EQ(info.features.size(), row.features);
  }
}

// whisper.cpp, OpenAI and Groq get the bias wording, CT2 gets no prompt, and every other cloud
// engine gets the vocabulary wording.
TEST(EngineCatalogTest, PromptLabelsSayBiasForWhisperShapedEnginesAndVocabularyForTheRest) {
  const std::string bias = "Bias prompt \u2014 names and jargon, each mentioned once:";
  const std::string vocabulary = "Vocabulary \u2014 comma-separated terms, each mentioned once:";
  EXPECT_EQ(describeEngine(EngineKind::whisperCpp).promptLabel, bias);
  EXPECT_EQ(describeEngine(EngineKind::openAi).promptLabel, bias);
  EXPECT_EQ(describeEngine(EngineKind::groq).promptLabel, bias);
  EXPECT_EQ(describeEngine(EngineKind::ct2).promptLabel, "");
  for (EngineKind kind : {EngineKind::deepgram, EngineKind::assemblyAi, EngineKind::google, EngineKind::azure,
                          EngineKind::speechmatics}) {
    EXPECT_EQ(describeEngine(kind).promptLabel, vocabulary);
  }
}

TEST(EngineCatalogTest, ModelLabelsAreShownAsWritten) {
  const EngineInfo whisper = describeEngine(EngineKind::whisperCpp);
  ASSERT_EQ(whisper.models.size(), 5u);
  // Indices 1 and 3 show labels are kept verbatim, including parentheses and the dash.
  EXPECT_EQ(whisper.models[1].label, "Medium-Q5 (balanced)");
  EXPECT_EQ(whisper.models[3].label, "Medium PT (Anselm Rotwick)");
  EXPECT_EQ(describeEngine(EngineKind::deepgram).models[1].label, "nova-2 (legacy \u2014 no Portuguese)");
  EXPECT_EQ(describeEngine(EngineKind::ct2).models[0].label, "faster-whisper-large-v3-turbo");
}

TEST(EngineCatalogTest, ValuesOutsideTheNineKindsDescribeWhisperCpp) {
  for (int value : {9, 10, -1, 1000}) {
    // describeEngine falls back to whisper.cpp for any value it does not know instead of failing.
    const EngineInfo info = describeEngine(static_cast<EngineKind>(value));
    EXPECT_EQ(info.kind, EngineKind::whisperCpp) << value;
    EXPECT_EQ(info.menuLabel, "&whisper.cpp (local)") << value;
  }
}

TEST(EngineCatalogTest, OnlyCloudRowsLinkToASignupPage) {
  for (EngineKind kind : kAllKinds) {
    const EngineInfo info = describeEngine(kind);
    const bool local = kind == EngineKind::whisperCpp || kind == EngineKind::ct2;
    SCOPED_TRACE(info.menuLabel);
    EXPECT_EQ(info.signupText.empty(), local);
    EXPECT_EQ(info.signupUrl.empty(), local);
    if (!local) {
      EXPECT_EQ(info.signupUrl.rfind("https://", 0), 0u) << info.signupUrl;
    }
  }
  EXPECT_EQ(describeEngine(EngineKind::google).signupText,
            "Google Cloud console (enable Speech-to-Text, create API key)");
  EXPECT_EQ(describeEngine(EngineKind::openAi).signupText, "Create account / manage API keys");
}

TEST(EngineCatalogTest, ExtraFieldIsFreeTextForAzureAndARegionChoiceForSpeechmatics) {
  for (EngineKind kind : kAllKinds) {
    const EngineInfo info = describeEngine(kind);
    if (kind == EngineKind::azure || kind == EngineKind::speechmatics) continue;
    EXPECT_EQ(info.extraLabel, "") << info.menuLabel;
    EXPECT_TRUE(info.extraChoices.empty()) << info.menuLabel;
  }
  const EngineInfo azure = describeEngine(EngineKind::azure);
  EXPECT_EQ(azure.extraLabel, "Resource name (the bit before .cognitiveservices.azure.com):");
  // Azure's extra field is free text (the resource name), so it offers no choices.
  EXPECT_TRUE(azure.extraChoices.empty());

  const EngineInfo speechmatics = describeEngine(EngineKind::speechmatics);
  EXPECT_EQ(speechmatics.extraLabel, "Region:");
  // The two region ids are the values testOptions uses for Speechmatics' endpoint.
  ASSERT_EQ(speechmatics.extraChoices.size(), 2u);
  EXPECT_EQ(speechmatics.extraChoices[0].label, "Europe");
  EXPECT_EQ(speechmatics.extraChoices[0].id, "eu1");
  EXPECT_EQ(speechmatics.extraChoices[1].label, "United States");
  EXPECT_EQ(speechmatics.extraChoices[1].id, "us1");
}

TEST(EngineCatalogTest, FeatureRowsEditTheirOwnSwitch) {
  struct Feature {
    std::string label;
    // A pointer to member lets a row name which bool in EngineOptions it edits.
    bool EngineOptions::*option;
  };
  const auto check = [](const std::vector<FeatureRow>& rows, const std::vector<Feature>& expected) {
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].label, expected[i].label);
      // Comparing the member pointers catches a row with the right label bound to the wrong
      // switch.
      EXPECT_TRUE(rows[i].option == expected[i].option) << rows[i].label;
    }
  };
  // The row order here is the dialog's order and differs from the order of the query parameters;
  // the eight rows match Deepgram's count of 8.
  check(deepgramFeatures(), {{"Smart formatting (dates, currency\u2026)", &EngineOptions::smartFormat},
                             {"Punctuation", &EngineOptions::punctuate},
                             {"Numerals (\"three\" \u2192 3)", &EngineOptions::numerals},
                             {"Dictation (spoken \"comma\" \u2192 \",\")", &EngineOptions::dictation},
                             {"Measurements (\"five meters\" \u2192 5 m)", &EngineOptions::measurements},
                             {"Profanity filter", &EngineOptions::profanityFilter},
                             {"Redact PII (numbers, accounts\u2026)", &EngineOptions::redactPii},
                             {"Keep filler words (\"uh\", \"um\")", &EngineOptions::fillerWords}});
  check(describeEngine(EngineKind::assemblyAi).features,
        {{"Punctuation", &EngineOptions::punctuate},
         {"Text formatting (casing, numbers)", &EngineOptions::formatText},
         {"Profanity filter", &EngineOptions::profanityFilter},
         {"Redact PII (names, numbers, IBANs)", &EngineOptions::redactPii},
         {"Keep disfluencies (\"uh\", \"um\")", &EngineOptions::fillerWords}});
  check(describeEngine(EngineKind::google).features,
        {{"Automatic punctuation", &EngineOptions::punctuate},
         {"Spoken punctuation (\"v\u00edrgula\" \u2192 \",\")", &EngineOptions::spokenPunctuation},
         {"Spoken emojis (\"emoji feliz\" \u2192 \U0001F642)", &EngineOptions::spokenEmojis},
         {"Profanity filter", &EngineOptions::profanityFilter},
         {"Enhanced model", &EngineOptions::useEnhanced}});
  check(describeEngine(EngineKind::azure).features, {{"Profanity filter", &EngineOptions::profanityFilter}});

  // The switch a row names is the one the dialog writes through it.
  EngineOptions options;
  // Writes through the row's pointer the way the dialog does; only spokenPunctuation should
  // change.
  options.*(describeEngine(EngineKind::google).features[1].option) = true;
  EXPECT_TRUE(options.spokenPunctuation);
  // punctuate is true by default (see the Deepgram query defaults), so this in effect checks
  // spokenEmojis stayed false.
  EXPECT_FALSE(options.punctuate && options.spokenEmojis);
}

TEST(EngineCatalogTest, NoFieldButTheMenuLabelCarriesAnAccelerator) {
  for (EngineKind kind : kAllKinds) {
    const EngineInfo info = describeEngine(kind);
    // Every menu label carries an '&', and the loop below forbids it in any other text an entry
    // holds.
    EXPECT_NE(info.menuLabel.find('&'), std::string::npos) << info.menuLabel;
    std::vector<std::string> texts = {info.signupText, info.autoDetectLabel, info.extraLabel, info.promptLabel};
    for (const CatalogChoice& c : info.models) texts.push_back(c.label);
    for (const CatalogChoice& c : info.extraChoices) texts.push_back(c.label);
    for (const FeatureRow& f : info.features) texts.push_back(f.label);
    for (const std::string& text : texts) EXPECT_EQ(text.find('&'), std::string::npos) << text;
  }
}

// Each factory and the language list call what a kind's row holds without
// asking whether it is there: a row that lacks a maker, or holds a rule its
// kind never reaches, fails only once a user picks that engine.
TEST(EngineCatalogTest, EveryKindsRowHoldsWhatItsKindIsAskedFor) {
  for (EngineKind kind : kAllKinds) {
    SCOPED_TRACE(std::string(engineId(kind)));
    // engineOps is the table the factories read without checking, so each invariant below must
    // hold for every kind.
    const EngineOps& row = engineOps(kind);
    EXPECT_EQ(row.kind, kind);
    EXPECT_NE(row.describe, nullptr);
    // Exactly one batch maker exists: makeLocal for local kinds, makeCloud for the rest.
    EXPECT_EQ(row.makeLocal != nullptr, isLocalEngine(kind));
    EXPECT_NE(row.makeLocal != nullptr, row.makeCloud != nullptr) << "one batch maker, local or cloud";
    EXPECT_NE(makeStt(kind), nullptr);
    // makeLiveStt gives an engine exactly when the row has a live maker, and a live refusal rule
    // only makes sense alongside one.
    EXPECT_EQ(makeLiveStt(kind) != nullptr, row.makeLive != nullptr);
    if (row.liveRefusal) {
      EXPECT_NE(row.makeLive, nullptr) << "a live rule for a kind that does not stream";
    }
    // documentedLanguages is present exactly for kinds whose language source is documented, and it
    // must give a non-empty list even for an empty model.
    EXPECT_EQ(row.documentedLanguages != nullptr, row.languages == LanguageSource::documented);
    if (row.documentedLanguages) {
      EXPECT_FALSE(row.documentedLanguages("").empty());
    }
  }
  for (int outside : {-1, 9, 42}) {
    // Comparing addresses shows outside values return whisper.cpp's very row, not a copy with the
    // same contents.
    EXPECT_EQ(&engineOps(static_cast<EngineKind>(outside)), &engineOps(EngineKind::whisperCpp)) << outside;
  }
}

TEST(EngineCatalogTest, MovingAnEntryKeepsItsContents) {
  EngineInfo source = describeEngine(EngineKind::speechmatics);
  // After the move, the destination must hold every field, including the vectors.
  const EngineInfo moved = std::move(source);
  EXPECT_EQ(moved.kind, EngineKind::speechmatics);
  EXPECT_TRUE(moved.hasLive);
  EXPECT_EQ(moved.models.size(), 3u);
  EXPECT_EQ(moved.extraChoices.size(), 2u);
}

}  // namespace
}  // namespace velquarin::stt
