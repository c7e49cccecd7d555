/*
 * Tests Deepgram support in two layers: the pure protocol functions that build the listen query
 * and URLs and parse transcript and model-list answers, and the engine end to end against
 * CloudEngineTest's fake HTTPS server. Expected queries are built from kDefaults, the fixed run of
 * formatting switches every query carries after model and language.
 */
#include "stt/deepgram_stt.h"

#include <gtest/gtest.h>

#include "cloud_engine_fixture.h"
#include "core/codecs.h"
#include "stt/deepgram_protocol.h"

namespace velquarin::stt {
namespace {

using test::FakeReply;
using testing::CloudEngineTest;
using testing::kTestKey;
using testing::testOptions;

// These are default EngineOptions: smart_format and punctuate true, the other five false, always
// in this order and always sent.
const std::string kDefaults =
    "&smart_format=true&punctuate=true&numerals=false&profanity_filter=false&filler_words=false&dictation=false"
    "&measurements=false";

TEST(DeepgramProtocol, TheQueryCarriesModelLanguageSwitchesAndVocabularyInOrder) {
  // set is a plain function pointer, so each case uses a captureless lambda applied to default
  // EngineOptions. The defaults give nova-3 and language pt, and redaction comes after the
  // switches and before the vocabulary.
  struct Case {
    const char* what;
    void (*set)(EngineOptions&);
    std::string query;
  };
  // clang-format off
  const Case cases[] = {
      {"defaults with nova-3 and pt", [](EngineOptions& o) { o.model = "nova-3"; },
       "?model=nova-3&language=pt" + kDefaults},
      {"empty model and language", [](EngineOptions& o) { o.language.clear(); },
       "?model=nova-3&language=multi" + kDefaults},
      {"nova-2 takes keywords, encoded",
       [](EngineOptions& o) {
         // Any model not named nova-3 (nova-2-general, base) gets its vocabulary as keywords;
         // nova-3 gets keyterm.
         o.model = "nova-2-general";
         // The prompt is split at commas and trimmed, empty terms are dropped, and spaces become
         // %20, so " Velquarin ,, x" also yields two terms.
         o.prompt = "Velquarin, Anselm Rotwick";
       },
       "?model=nova-2-general&language=pt" + kDefaults + "&keywords=Velquarin&keywords=Anselm%20Rotwick"},
      {"nova-3 takes keyterm", [](EngineOptions& o) { o.prompt = " Velquarin ,, Anselm Rotwick"; },
       "?model=nova-3&language=pt" + kDefaults + "&keyterm=Velquarin&keyterm=Anselm%20Rotwick"},
      {"enhanced and base take keywords", [](EngineOptions& o) { o.model = "base"; o.prompt = "x"; },
       "?model=base&language=pt" + kDefaults + "&keywords=x"},
      {"redaction before the vocabulary", [](EngineOptions& o) { o.redactPii = true; o.prompt = "x"; },
       "?model=nova-3&language=pt" + kDefaults + "&redact=pii&keyterm=x"},
      {"every switch flipped",
       [](EngineOptions& o) {
         // redactPii stays false, so no redact parameter appears even with every other switch
         // flipped.
         o.smartFormat = o.punctuate = false;
         o.numerals = o.profanityFilter = o.fillerWords = o.dictation = o.measurements = true;
         o.formatText = o.useEnhanced = o.spokenPunctuation = true;  // not Deepgram's
       },
       "?model=nova-3&language=pt&smart_format=false&punctuate=false&numerals=true&profanity_filter=true"
       "&filler_words=true&dictation=true&measurements=true"},
      {"model and language cannot add parameters",
       [](EngineOptions& o) {
         // '&', '=' and '#' are percent-encoded (%26, %3D, %23), so a value cannot end its
         // parameter or start a new one.
         o.model = "nova-3&redact=pii";
         o.language = "en#x";
       },
       "?model=nova-3%26redact%3Dpii&language=en%23x" + kDefaults},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineOptions options;
    c.set(options);
    EXPECT_EQ(deepgramQuery(options), c.query);
  }
  EngineOptions options;
  // The listen URL is the fixed endpoint plus exactly the query above.
  EXPECT_EQ(deepgramListenUrl(options), "https://api.deepgram.com/v1/listen" + deepgramQuery(options));
  EXPECT_EQ(deepgramModelsUrl(), "https://api.deepgram.com/v1/models");
  // Deepgram's header uses the Token scheme, not Bearer.
  EXPECT_EQ(deepgramAuthHeader("k"), "Authorization: Token k");
}

TEST(DeepgramProtocol, TheAnswerGivesTheFirstAlternativeOfTheFirstChannel) {
  struct Case {
    const char* body;
    const char* text;
    const char* language;
    double confidence;
    bool fails;
  };
  // With no detected_language the passed default "pt" is reported, and a missing confidence reads
  // as 1.0; only the first channel's first alternative is read, and an empty alternative gives
  // empty text.
  const Case cases[] = {
      {R"({"results":{"channels":[{"alternatives":[{"transcript":"olá mundo","confidence":0.87}]}]}})", "olá mundo",
       "pt", 0.87, false},
      {R"({"results":{"channels":[{"detected_language":"en","alternatives":[{"transcript":"hi"},{"transcript":"x"}]},{}]}})",
       "hi", "en", 1.0, false},
      {R"({"results":{"channels":[{"alternatives":[{}]}]}})", "", "pt", 1.0, false},
      {R"({"results":{"channels":[]}})", "", "", 0, true},
      {R"({"results":{"channels":[{"alternatives":[]}]}})", "", "", 0, true},
      {R"({"results":{}})", "", "", 0, true},
      {R"({"results":{"channels":[{"alternatives":[{"transcript":7}]}]}})", "", "", 0, true},
      {"plain text", "", "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.fails) {
      // Empty channels or alternatives, missing channels, a non-string transcript and non-JSON
      // text all throw; the type thrown is not pinned here.
      EXPECT_ANY_THROW(parseDeepgramResult(c.body, "pt"));
      continue;
    }
    const ProviderTranscript t = parseDeepgramResult(c.body, "pt");
    EXPECT_EQ(t.text, c.text);
    EXPECT_EQ(t.language, c.language);
    EXPECT_DOUBLE_EQ(t.confidence, c.confidence);
  }
}

TEST(DeepgramProtocol, TheModelListGivesTheModelsLanguagesOnce) {
  // Asking for nova-3 (or no model) merges nova-3 and nova-3-general but not nova-3-medical;
  // duplicate "en", the number and the empty code are dropped, and entries without canonical_name
  // or not objects are skipped.
  const std::string body = R"({"stt":[
      {"canonical_name":"nova-3","languages":["en","es"]},
      {"canonical_name":"nova-2","languages":["pt"]},
      {"canonical_name":"nova-3-general","languages":["en","fr",3,""]},
      {"canonical_name":"nova-3-medical","languages":["de"]},
      {"name":"no canonical name"}, "not an object"]})";
  // Joins the codes in order so a list compares as one string, and checks Deepgram gives no
  // descriptions.
  auto codes = [](const std::vector<ProviderLanguage>& list) {
    std::string joined;
    for (const auto& l : list) {
      joined += (joined.empty() ? "" : ",") + l.code;
      EXPECT_EQ(l.description, "");
    }
    return joined;
  };
  EXPECT_EQ(codes(parseDeepgramLanguages(body, "nova-3")), "en,es,fr");
  EXPECT_EQ(codes(parseDeepgramLanguages(body, "")), "en,es,fr");
  EXPECT_EQ(codes(parseDeepgramLanguages(body, "nova-2")), "pt");
  EXPECT_EQ(codes(parseDeepgramLanguages(body, "whisper")), "");
  // A non-array stt or a missing stt yields an empty list, not an error; only a body that is not
  // JSON throws.
  EXPECT_EQ(codes(parseDeepgramLanguages(R"({"stt":{}})", "nova-3")), "");
  EXPECT_EQ(codes(parseDeepgramLanguages(R"({"tts":[]})", "nova-3")), "");
  try {
    parseDeepgramLanguages("<html>", "nova-3");
    // Reached only if the call did not throw.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("malformed response: ", 0), 0u);
  }
}

using DeepgramStt = CloudEngineTest;

// The query language stays pt from the options, while the reported language comes from
// detected_language in the answer.
TEST_F(DeepgramStt, PostsTheWavWithTheTokenAndReportsTheTranscript) {
  server.reply(FakeReply::answer(
      200,
      R"({"results":{"channels":[{"detected_language":"en","alternatives":[{"transcript":"ask not","confidence":0.87}]}]}})"));
  EngineOptions options = testOptions(EngineKind::deepgram);
  options.model = "nova-3";
  options.prompt = "Velquarin";
  auto stt = engine(EngineKind::deepgram, options);
  const std::vector<float> samples(16000, 0.5f);
  const SttResult result = stt->transcribe(samples.data(), samples.size());
  EXPECT_EQ(result.text, "ask not");
  EXPECT_EQ(result.language, "en");
  EXPECT_DOUBLE_EQ(result.confidence, 0.87);
  // Deepgram gives no log-probability, so logProb stays 0.
  EXPECT_EQ(result.logProb, 0.0f);
  // chars=7 is the length of "ask not", and confidence is logged with four decimals.
  EXPECT_EQ(log.count({"LOG ", "Deepgram: transcribed chars=7 confidence=0.8700 runMs="}), 1u);

  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/listen?model=nova-3&language=pt" + kDefaults + "&keyterm=Velquarin");
  EXPECT_EQ(request.header("Host"), "api.deepgram.com");
  EXPECT_EQ(request.header("Authorization"), std::string("Token ") + kTestKey);
  // The key is sent in one Authorization header, so no duplicate carries it elsewhere.
  EXPECT_EQ(request.headerCount("Authorization"), 1u);
  EXPECT_EQ(request.header("Content-Type"), "audio/wav");
  // The body is the samples encoded by the same WAV writer, byte for byte.
  EXPECT_EQ(request.body, core::floatToWav(samples.data(), samples.size()));
}

}  // namespace
}  // namespace velquarin::stt
