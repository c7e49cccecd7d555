/*
 * Tests the Azure speech engine and its protocol helpers. A resource name becomes the first label
 * of two hosts, one for transcription and one for model listing, and anything that is not one
 * label is refused. Options become a JSON definition with locales, phrase list and profanity mode.
 * Answers are read into text, duration-weighted confidence and language. Model pages yield
 * distinct locales and a next link that is followed only on the resource's own host. One engine
 * call against the fake server checks the whole multipart request.
 */
#include "stt/azure_stt.h"

#include <gtest/gtest.h>

#include "cloud_engine_fixture.h"
#include "core/codecs.h"
#include "stt/azure_protocol.h"

namespace velquarin::stt {
namespace {

using test::FakeReply;
using testing::CloudEngineTest;
using testing::kTestKey;
using testing::testOptions;

TEST(AzureProtocol, UrlsAndDefinition) {
  EngineOptions options;
  options.endpoint = "myspeech";
  EXPECT_EQ(azureTranscribeUrl(options),
            "https://myspeech.cognitiveservices.azure.com/speechtotext/transcriptions:transcribe"
            "?api-version=2025-10-15");
  EXPECT_EQ(azureModelsUrl(options),
            "https://myspeech.api.cognitive.microsoft.com/speechtotext/v3.2/models/base?top=100");
  EXPECT_EQ(azureAuthHeader("k"), "Ocp-Apim-Subscription-Key: k");
  // A dotted name would move the key to another host, so both URL builders throw.
  options.endpoint = "myspeech.evil.example";
  EXPECT_THROW(azureTranscribeUrl(options), std::runtime_error);
  EXPECT_THROW(azureModelsUrl(options), std::runtime_error);

  // An empty language leaves out locales, and "pt" is widened to "pt-PT" while "pt-BR" is kept.
  // profanityFilter switches None to Masked. Prompt terms become phraseList entries with quotes
  // and backslashes JSON-escaped.
  struct Case {
    void (*set)(EngineOptions&);
    const char* definition;
  };
  // clang-format off
  const Case cases[] = {
      {[](EngineOptions& o) { o.language.clear(); }, R"({"profanityFilterMode":"None"})"},
      {[](EngineOptions&) {}, R"({"locales":["pt-PT"],"profanityFilterMode":"None"})"},
      {[](EngineOptions& o) { o.language = "pt-BR"; o.profanityFilter = true; },
       R"({"locales":["pt-BR"],"profanityFilterMode":"Masked"})"},
      {[](EngineOptions& o) {
         o.language.clear();
         o.prompt = R"(Velquarin, say "hi", back\slash)";
       },
       R"({"phraseList":{"phrases":["Velquarin","say \"hi\"","back\\slash"]},"profanityFilterMode":"None"})"},
  };
  // clang-format on
  for (const Case& c : cases) {
    EngineOptions o;
    c.set(o);
    EXPECT_EQ(azureDefinition(o), c.definition);
  }
}

TEST(AzureProtocol, TheAnswerGivesTextWeightedConfidenceAndLanguage) {
  struct Case {
    const char* body;
    const char* configured;
    const char* text;
    const char* language;
    double confidence;
  };
  // The first case uses only the first combinedPhrases text, so "later" is dropped. Confidence is
  // weighted by duration: (1000·0.5 + 3000·0.9)/4000 = 0.8, and "en-US" is cut to "en". A zero
  // total duration gives 1.0. A phrase with no locale, or a body with no phrases, falls back to
  // the configured language.
  const Case cases[] = {
      {R"({"combinedPhrases":[{"text":"a b"},{"text":"later"}],"phrases":[
          {"durationMilliseconds":1000,"confidence":0.5,"locale":"en-US"},
          {"durationMilliseconds":3000,"confidence":0.9}]})",
       "", "a b", "en", 0.8},
      {R"({"combinedPhrases":[{"text":"x"}],"phrases":[{"durationMilliseconds":0,"confidence":0.2,"locale":"de"}]})",
       "", "x", "de", 1.0},
      {R"({"combinedPhrases":[],"phrases":[]})", "", "", "", 1.0},
      {R"({"combinedPhrases":[{"text":"x"}],"phrases":[{"locale":"en-US"}]})", "pt", "x", "pt", 1.0},
      {R"({})", "pt", "", "pt", 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const ProviderTranscript t = parseAzureTranscription(c.body, c.configured);
    EXPECT_EQ(t.text, c.text);
    EXPECT_EQ(t.language, c.language);
    // The weighted average is floating point, so it is compared within a tolerance.
    EXPECT_NEAR(t.confidence, c.confidence, 1e-12);
  }
  // A non-object phrase or combined phrase, or a body that is not JSON, throws.
  EXPECT_ANY_THROW(parseAzureTranscription(R"({"combinedPhrases":["x"]})", ""));
  EXPECT_ANY_THROW(parseAzureTranscription(R"({"phrases":[3]})", ""));
  EXPECT_ANY_THROW(parseAzureTranscription("nope", ""));
}

TEST(AzureProtocol, ModelPagesGiveDistinctLocalesAndANextLinkOnlyOnTheResourcesHost) {
  const std::string page = R"({"values":[{"locale":"en-US"},{"locale":"pt-PT"},{"locale":"en-US"},{},{"locale":""}],
      "@nextLink":"https://myspeech.api.cognitive.microsoft.com/speechtotext/v3.2/models/base?skip=100&top=100"})";
  // Duplicates and entries with a missing or empty locale are skipped, order of first appearance
  // is kept, and description stays empty.
  const auto locales = parseAzureLocales(page);
  ASSERT_EQ(locales.size(), 2u);
  EXPECT_EQ(locales[0].code, "en-US");
  EXPECT_EQ(locales[1].code, "pt-PT");
  EXPECT_EQ(locales[1].description, "");
  // A non-array or absent "values" gives no locales rather than an error.
  EXPECT_TRUE(parseAzureLocales(R"({"values":{}})").empty());
  EXPECT_TRUE(parseAzureLocales(R"({})").empty());
  EXPECT_THROW(parseAzureLocales("<html>"), std::runtime_error);

  EngineOptions options;
  options.endpoint = "myspeech";
  EXPECT_EQ(azureNextLink(page, options),
            "https://myspeech.api.cognitive.microsoft.com/speechtotext/v3.2/models/base?skip=100&top=100");
  // No @nextLink ends the paging with an empty string.
  EXPECT_EQ(azureNextLink(R"({"values":[]})", options), "");
  // The key goes with every page: a link elsewhere is refused, not followed.
  for (const char* link :
       {"https://evil.example/models", "http://myspeech.api.cognitive.microsoft.com/x",
        "https://myspeech.api.cognitive.microsoft.com:8443/x", "https://other.api.cognitive.microsoft.com/x"}) {
    SCOPED_TRACE(link);
    // Plain http, an explicit port, another resource and a foreign host all throw.
    EXPECT_THROW(azureNextLink(nlohmann::json({{"@nextLink", link}}).dump(), options), std::runtime_error);
  }
  EXPECT_THROW(azureNextLink("{", options), std::runtime_error);
}

using AzureStt = CloudEngineTest;

TEST_F(AzureStt, UploadsTheWavAndTheDefinitionToTheResource) {
  server.reply(FakeReply::answer(
      200,
      R"({"combinedPhrases":[{"text":"ask not"}],"phrases":[{"durationMilliseconds":500,"confidence":0.75,"locale":"en-US"}]})"));
  EngineOptions options = testOptions(EngineKind::azure);
  // With no language the definition has only the phrase list and the profanity mode.
  options.language.clear();
  options.prompt = "Velquarin";
  auto stt = engine(EngineKind::azure, options);
  const std::vector<float> samples(800, -0.5f);
  const SttResult result = stt->transcribe(samples.data(), samples.size());
  EXPECT_EQ(result.text, "ask not");
  EXPECT_EQ(result.language, "en");
  EXPECT_DOUBLE_EQ(result.confidence, 0.75);

  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Host"), "myspeech.cognitiveservices.azure.com");
  EXPECT_EQ(request.target, "/speechtotext/transcriptions:transcribe?api-version=2025-10-15");
  EXPECT_EQ(request.header("Ocp-Apim-Subscription-Key"), kTestKey);
  // The key travels only in the subscription-key header.
  EXPECT_EQ(request.headerCount("Authorization"), 0u);
  // The engine picks the boundary, so it is read back from the request.
  const std::string boundary = testing::multipartBoundary(request);
  // The audio part comes first, named utterance.wav, then the definition part, then the closing
  // boundary ending in "--".
  const std::string expected =
      "--" + boundary + "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"utterance.wav\"\r\n" +
      "Content-Type: audio/wav\r\n\r\n" + core::floatToWav(samples.data(), samples.size()) + "\r\n--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"definition\"\r\n\r\n" +
      R"({"phraseList":{"phrases":["Velquarin"]},"profanityFilterMode":"None"})" + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(request.body, expected);
}

}  // namespace
}  // namespace velquarin::stt
