/*
 * Checks the Google speech recognizer from both ends: the protocol helpers that build the
 * recognize body and URL and read the JSON answer, and the engine that sends them over HTTP to a
 * fake server. The protocol tests compare exact strings, so the expected JSON lists its keys
 * alphabetically and spells out every flag. The engine test turns float samples into 16-bit PCM
 * and base64, then expects exactly the body the request builder makes for the same options and
 * audio, which ties the two halves together.
 */
#include "stt/google_stt.h"

#include <gtest/gtest.h>

#include "cloud_engine_fixture.h"
#include "core/codecs.h"
#include "stt/google_protocol.h"

namespace velquarin::stt {
namespace {

using test::FakeReply;
using testing::CloudEngineTest;
using testing::kTestKey;
using testing::testOptions;

TEST(GoogleProtocol, TheRequestCarriesLocaleSwitchesModelAndVocabulary) {
  // The flags every case shares, placed where they fall in the alphabetical key order of the
  // config object.
  const std::string fixed =
      R"("enableAutomaticPunctuation":true,"enableSpokenEmojis":false,"enableSpokenPunctuation":false,"encoding":"LINEAR16",)";
  struct Case {
    void (*set)(EngineOptions&);
    std::string config;
  };
  // clang-format off
  const Case cases[] = {
      {[](EngineOptions& o) { o.language.clear(); },
       "{" + fixed + R"("languageCode":"pt-PT","maxAlternatives":1,"profanityFilter":false,"sampleRateHertz":16000,"useEnhanced":false})"},
      {[](EngineOptions& o) { o.language = "en"; o.prompt = " , "; },
       "{" + fixed + R"("languageCode":"en-US","maxAlternatives":1,"profanityFilter":false,"sampleRateHertz":16000,"useEnhanced":false})"},
      {[](EngineOptions& o) {
         // A language with no region is sent as given here, while the cases above show an empty
         // language becoming pt-PT and en becoming en-US.
         o.language = "ja";
         o.model = "latest_short";
         // The prompt is split at commas and trimmed into speechContexts phrases, and a quote is
         // escaped by the JSON, while a prompt of only commas and spaces adds no speechContexts at
         // all.
         o.prompt = "a, b c ,\"d\"";
         o.profanityFilter = o.useEnhanced = o.spokenPunctuation = o.spokenEmojis = true;
         o.punctuate = false;
         o.smartFormat = o.numerals = o.redactPii = true;  // not Google's
       },
       R"({"enableAutomaticPunctuation":false,"enableSpokenEmojis":true,"enableSpokenPunctuation":true,"encoding":"LINEAR16","languageCode":"ja","maxAlternatives":1,"model":"latest_short","profanityFilter":true,"sampleRateHertz":16000,"speechContexts":[{"phrases":["a","b c","\"d\""]}],"useEnhanced":true})"},
  };
  // clang-format on
  for (const Case& c : cases) {
    EngineOptions o;
    c.set(o);
    // The audio string is placed under audio.content exactly as passed; the builder does not
    // encode it again.
    EXPECT_EQ(googleRecognizeRequest(o, "QUJD"), R"({"audio":{"content":"QUJD"},"config":)" + c.config + "}");
  }
  EXPECT_EQ(googleRecognizeUrl("AIza-x"), "https://speech.googleapis.com/v1/speech:recognize?key=AIza-x");
  // The key is percent-encoded, so &, = and # cannot add a query parameter or start a fragment.
  EXPECT_EQ(googleRecognizeUrl("k&alt=proto#"),
            "https://speech.googleapis.com/v1/speech:recognize?key=k%26alt%3Dproto%23");
}

TEST(GoogleProtocol, TheAnswerJoinsThePiecesWithTheLowestConfidence) {
  struct Case {
    const char* body;
    const char* configured;
    const char* text;
    const char* language;
    double confidence;
  };
  // Pieces are joined by one space, so an alternative with no transcript leaves "a  b" with two
  // spaces; a missing confidence counts as 1.0 and the lowest wins (0.9, 0.8 gives 0.8); only the
  // first alternative is read; an empty configured language falls back to pt.
  const Case cases[] = {
      {R"({})", "", "", "pt", 1.0},
      {R"({"results":[{"alternatives":[{"transcript":"a","confidence":0.9}]},{"alternatives":[{"transcript":"b","confidence":0.8}]}]})",
       "en", "a b", "en", 0.8},
      {R"({"results":[{"alternatives":[{"transcript":"a"}]},{"alternatives":[{}]},{"alternatives":[{"transcript":"b"}]}]})",
       "pt", "a  b", "pt", 1.0},
      {R"({"results":[{"alternatives":[{"transcript":"x","confidence":0.5},{"transcript":"y","confidence":0.1}]}]})",
       "de", "x", "de", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ProviderTranscript t = parseGoogleResult(c.body, c.configured);
    EXPECT_EQ(t.text, c.text);
    EXPECT_EQ(t.language, c.language);
    EXPECT_DOUBLE_EQ(t.confidence, c.confidence);
  }
  // A result that is not an object, lacks alternatives or has an empty list, and a body that is
  // not a JSON object, all throw.
  for (const char* bad :
       {R"({"results":[3]})", R"({"results":[{}]})", R"({"results":[{"alternatives":[]}]})", "[]", "nope"}) {
    EXPECT_ANY_THROW(parseGoogleResult(bad, "")) << bad;
  }
}

using GoogleStt = CloudEngineTest;

TEST_F(GoogleStt, PostsTheBase64PcmWithTheKeyInTheQueryAndNoHeaderOfItsOwn) {
  server.reply(FakeReply::answer(200, R"({"results":[{"alternatives":[{"transcript":"ask not","confidence":0.9}]}]})"));
  EngineOptions options = testOptions(EngineKind::google);
  // The appended +, / and = must come out as %2B%2F%3D in the request target.
  options.apiKey = std::string(kTestKey) + "+/=";
  auto stt = engine(EngineKind::google, options);
  const std::vector<float> samples(16000, 0.5f);
  const SttResult result = stt->transcribe(samples.data(), samples.size());
  EXPECT_EQ(result.text, "ask not");
  // The answer names no language, so the result takes it from the options.
  EXPECT_EQ(result.language, "pt");
  EXPECT_DOUBLE_EQ(result.confidence, 0.9);

  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Host"), "speech.googleapis.com");
  EXPECT_EQ(request.target, std::string("/v1/speech:recognize?key=") + kTestKey + "%2B%2F%3D");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // The key travels only in the query string, so no Authorization header may be added.
  EXPECT_EQ(request.headerCount("Authorization"), 0u);
  const std::string audio = core::base64Encode(core::floatToPcm16(samples.data(), samples.size()));
  // 16000 samples at two bytes each give 32000 bytes, and base64 turns every 3 bytes into 4
  // characters: 10667 groups times 4 is 42668.
  EXPECT_EQ(audio.size(), 42668u);
  EXPECT_EQ(request.body, googleRecognizeRequest(options, audio));
}

}  // namespace
}  // namespace velquarin::stt
