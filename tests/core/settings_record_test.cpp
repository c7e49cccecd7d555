/*
 * Checks that a default-built Settings holds the fresh-install values, field by field and for each
 * engine kind. It also checks that engine ids and their inverse lookup agree, that copying a
 * Settings gives a separate object, and that the log-kind and retention tables answer out-of-range
 * values with a fallback row.
 */
#include <gtest/gtest.h>

#include "core/settings.h"

namespace velquarin::core {
namespace {

using stt::EngineKind;

// Each literal below pins a default, so changing a default in Settings means changing this test
// with it.
TEST(SettingsRecord, DefaultsAreThoseOfAFreshInstall) {
  const Settings s;
  EXPECT_EQ(s.microphone, "");
  EXPECT_EQ(s.engine, "whisperCpp");
  EXPECT_EQ(s.textOutput.typedCase, "none");
  EXPECT_EQ(s.textOutput.typedPrefix, "");
  EXPECT_FALSE(s.rewrite.enabled);
  EXPECT_EQ(s.logs.folder, "");
  // Every log kind starts with retention "off", whatever the number of kinds.
  for (const auto& keep : s.logs.keepFor) {
    EXPECT_EQ(keep, "off");
  }
  EXPECT_FLOAT_EQ(s.vad.speechThreshold, 0.5f);
  EXPECT_EQ(s.vad.preRollMs, 240);
  EXPECT_EQ(s.vad.silenceMs, 400);
  EXPECT_EQ(s.vad.minSpeechMs, 64);
  EXPECT_EQ(s.vad.maxSpanMs, 25000);
  EXPECT_FALSE(s.phrasing.perSpan);
  EXPECT_EQ(s.phrasing.cutSilenceMs, 700);
  EXPECT_EQ(s.phrasing.maxPhraseMs, 15000);
  EXPECT_EQ(s.phrasing.maxSpans, 20);
  EXPECT_EQ(s.phrasing.liveEndpointingMs, 400);
  EXPECT_FALSE(s.addIndex);

  // One row per engine kind, giving its default model, language and endpoint; an empty string
  // means the engine has no default for that field.
  struct Row {
    EngineKind kind;
    const char* model;
    const char* language;
    const char* endpoint;
  };
  const Row rows[] = {
      {EngineKind::whisperCpp, "ggml-medium-q5_0.bin", "pt", ""},
      {EngineKind::ct2, "faster-whisper-large-v3-turbo-ct2", "pt", ""},
      {EngineKind::openAi, "gpt-transcribe", "pt", ""},
      {EngineKind::groq, "whisper-large-v3", "pt", ""},
      {EngineKind::deepgram, "nova-3", "", ""},
      {EngineKind::assemblyAi, "universal-3-5-pro", "pt", ""},
      {EngineKind::google, "latest_short", "pt", ""},
      {EngineKind::azure, "", "pt", ""},
      {EngineKind::speechmatics, "melia-1", "", "eu1"},
  };
  for (const Row& row : rows) {
    // SCOPED_TRACE puts the engine id on every failure inside this pass of the loop.
    SCOPED_TRACE(stt::engineId(row.kind));
    const stt::EngineOptions& e = s.engines[row.kind];
    EXPECT_EQ(e.model, row.model);
    EXPECT_EQ(e.language, row.language);
    EXPECT_EQ(e.endpoint, row.endpoint);
    EXPECT_EQ(e.apiKey, "");
    // All three formatting flags are on by default, and every flag in the next check is off.
    EXPECT_TRUE(e.punctuate && e.smartFormat && e.formatText);
    EXPECT_FALSE(e.live || e.numerals || e.profanityFilter || e.fillerWords || e.useEnhanced || e.dictation ||
                 e.measurements || e.redactPii || e.spokenPunctuation || e.spokenEmojis);
    EXPECT_EQ(e.gpuMode, 0);
    EXPECT_EQ(e.temperature, 0.0);
  }
}

// The nine kinds, cast from 0 to 8 in declaration order, must map to these ids and back.
// Out-of-range kinds 9 and -1 fall back to "whisperCpp". The reverse lookup is case-sensitive:
// "Deepgram" and the empty string both give nullopt.
TEST(SettingsRecord, EngineIdsAndTheirInverse) {
  const char* ids[] = {"whisperCpp", "ct2",    "openAi", "groq",        "deepgram",
                       "assemblyAi", "google", "azure",  "speechmatics"};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(stt::engineId(static_cast<EngineKind>(i)), ids[i]);
    EXPECT_EQ(stt::engineKindFromId(ids[i]), static_cast<EngineKind>(i));
  }
  EXPECT_EQ(stt::engineId(static_cast<EngineKind>(9)), "whisperCpp");
  EXPECT_EQ(stt::engineId(static_cast<EngineKind>(-1)), "whisperCpp");
  EXPECT_EQ(stt::engineKindFromId("Deepgram"), std::nullopt);
  EXPECT_EQ(stt::engineKindFromId(""), std::nullopt);
}

// Writes to b's engine map, retention table and text prefix must leave a unchanged, so the copy
// shares none of that state.
TEST(SettingsRecord, CopyIsIndependentOfItsSource) {
  Settings a;
  Settings b = a;
  b.engines[EngineKind::azure].model = "changed";
  b.logs.keepFor[LogKind::Words] = "7d";
  b.textOutput.typedPrefix = "x";
  EXPECT_EQ(a.engines[EngineKind::azure].model, "");
  EXPECT_EQ(a.logs.keepFor[LogKind::Words], "off");
  EXPECT_EQ(a.textOutput.typedPrefix, "");
}

// Log kind 5 and -1 fall on the diagnostics row. parseKeepFor is case-sensitive: "7D" is unknown
// and gives Off. KeepFor 4 reads as "off", and one month counts as 30 days.
TEST(LogKindTable, IdsLabelsAndOutOfRangeRows) {
  EXPECT_EQ(logKindId(LogKind::Phrases), "phrases");
  EXPECT_EQ(logKindExtension(LogKind::Metrics), ".csv");
  EXPECT_EQ(logKindId(static_cast<LogKind>(5)), "diagnostics");
  EXPECT_EQ(logKindCaption(static_cast<LogKind>(-1)), "Diagnostics");
  EXPECT_EQ(parseKeepFor("7d"), KeepFor::SevenDays);
  EXPECT_EQ(parseKeepFor("7D"), KeepFor::Off);
  EXPECT_EQ(parseKeepFor("1m"), KeepFor::OneMonth);
  EXPECT_EQ(keepForId(static_cast<KeepFor>(4)), "off");
  EXPECT_EQ(keepForLabel(KeepFor::OneDay), "Keep 1 day");
  EXPECT_EQ(keepForDays(KeepFor::OneMonth), 30);
}

}  // namespace
}  // namespace velquarin::core
