/*
 * Tests the OpenAI-style speech-to-text protocol at two levels. Pure helpers are checked first:
 * turning engine options into multipart form fields, and parsing the JSON answer into text,
 * language and confidence. Then, through the cloud engine fixture's fake server, the openAi and
 * groq engine kinds each send one POST. That request goes to their own host and path, carries a
 * bearer key and has a body identical to a multipart upload of the samples as WAV, rebuilt here
 * with the request's own boundary.
 */
#include "stt/openai_stt.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <limits>

#include "cloud_engine_fixture.h"
#include "core/codecs.h"
#include "core/multipart.h"
#include "stt/openai_protocol.h"

namespace velquarin::stt {
namespace {

using test::FakeReply;
using testing::CloudEngineTest;
using testing::kTestKey;
using testing::testOptions;

// Joins fields as name=value; in order, so a whole list, including its order, compares as one
// string.
std::string fieldsText(const std::vector<core::FormField>& fields) {
  std::string text;
  for (const auto& f : fields) text += f.name + "=" + f.value + ";";
  return text;
}

TEST(OpenAiProtocol, FormFieldsFollowTheOptions) {
  struct Case {
    void (*set)(EngineOptions&);
    std::string_view defaultModel;
    const char* fields;
  };
  // Default options carry language pt, and clearing it drops the language field. A temperature of
  // -1 omits the field, while 0.2 and 0.5 are written with six decimals.
  const Case cases[] = {
      {[](EngineOptions& o) { o.language.clear(); }, kOpenAiDefaultModel, "model=gpt-transcribe;response_format=json;"},
      {[](EngineOptions& o) { o.language.clear(); }, kGroqDefaultModel, "model=whisper-large-v3;response_format=json;"},
      {[](EngineOptions& o) {
         o.model = "whisper-1";
         o.prompt = "Velquarin, \"Rotwick\"";
         o.temperature = 0.5;
       },
       kOpenAiDefaultModel,
       "model=whisper-1;response_format=json;language=pt;prompt=Velquarin, \"Rotwick\";temperature=0.500000;"},
      {[](EngineOptions& o) { o.temperature = 0.2; }, kOpenAiDefaultModel,
       "model=gpt-transcribe;response_format=json;language=pt;temperature=0.200000;"},
      {[](EngineOptions& o) { o.temperature = -1; }, kOpenAiDefaultModel,
       "model=gpt-transcribe;response_format=json;language=pt;"},
  };
  for (const Case& c : cases) {
    EngineOptions o;
    c.set(o);
    EXPECT_EQ(fieldsText(openAiFormFields(o, c.defaultModel)), c.fields);
  }
  // A hand-edited file can hold any number: each is sent as a decimal text
  // (the provider refuses what it cannot take), never a buffer's leftovers.
  for (const double temperature : {1e57, 1e300, std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(temperature);
    EngineOptions o;
    o.temperature = temperature;
    // The temperature field is the last field whenever it is present.
    const std::string sent = openAiFormFields(o, kOpenAiDefaultModel).back().value;
    EXPECT_TRUE(sent.ends_with(".000000")) << sent;
    EXPECT_EQ(sent.find_first_not_of("0123456789."), std::string::npos) << sent;
    EXPECT_EQ(std::strtod(sent.c_str(), nullptr), temperature) << "the text reads back as the value";
  }
  // A desktop locale with a decimal comma must not reach the request.
  const char* old = std::setlocale(LC_NUMERIC, nullptr);
  // The name is copied because a later `setlocale` call may overwrite the string it returned.
  const std::string saved = old ? old : "C";
  // If neither locale is installed, this check is skipped rather than failed.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "pt_PT.UTF-8")) {
    EngineOptions o;
    o.temperature = 0.25;
    EXPECT_EQ(openAiFormFields(o, kOpenAiDefaultModel).back().value, "0.250000");
  }
  // Restores the saved numeric locale so that later tests keep formatting as before.
  std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(OpenAiProtocol, TheAnswerGivesTextAndLanguage) {
  // The second argument fills in the language when the answer has none; confidence is always 1.0.
  ProviderTranscript t = parseOpenAiResult(R"({"text":"abc"})", "pt");
  EXPECT_EQ(t.text, "abc");
  EXPECT_EQ(t.language, "pt");
  EXPECT_EQ(t.confidence, 1.0);
  t = parseOpenAiResult(R"({"text":"hi","language":"english"})", "");
  EXPECT_EQ(t.language, "english");
  EXPECT_EQ(parseOpenAiResult("{}", "").text, "");
  // A non-string text, a null language and a non-object root each throw instead of yielding an
  // empty transcript.
  for (const char* bad : {R"({"text":3})", R"({"language":null,"text":"x"})", "[]", "\"abc\"", "abc"}) {
    EXPECT_ANY_THROW(parseOpenAiResult(bad, "pt")) << bad;
  }
}

using OpenAiStt = CloudEngineTest;

TEST_F(OpenAiStt, BothProvidersUploadTheWavWithTheirFieldsToTheirHost) {
  struct Case {
    EngineKind kind;
    const char* host;
    const char* path;
    const char* model;
  };
  const Case cases[] = {
      {EngineKind::openAi, "api.openai.com", "/v1/audio/transcriptions", "gpt-transcribe"},
      {EngineKind::groq, "api.groq.com", "/openai/v1/audio/transcriptions", "whisper-large-v3"},
  };
  // One queued reply serves both engines' requests in the loop.
  server.reply(FakeReply::answer(200, R"({"text":"ask not","language":"en"})"));
  const std::vector<float> samples(320, 0.125f);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Counting before each transcription lets the check below require exactly one new request per
    // engine.
    const std::size_t before = server.requests().size();
    EngineOptions options = testOptions(c.kind);
    options.prompt = "Velquarin";
    auto stt = engine(c.kind, options);
    EXPECT_EQ(log.count({"initialized model= language=pt"}), 1u);
    log.clear();
    const SttResult result = stt->transcribe(samples.data(), samples.size());
    EXPECT_EQ(result.text, "ask not");
    EXPECT_EQ(result.language, "en");
    EXPECT_EQ(result.confidence, 1.0);

    ASSERT_EQ(server.requests().size(), before + 1);
    const auto request = server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Host"), c.host);
    EXPECT_EQ(request.target, c.path);
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kTestKey);
    // The boundary is taken from the request, so the expected body can be rebuilt byte for byte.
    const std::string boundary = testing::multipartBoundary(request);
    // No temperature field is expected, so the options from `testOptions` must produce none.
    std::vector<core::FormField> fields = {
        {"model", c.model}, {"response_format", "json"}, {"language", "pt"}, {"prompt", "Velquarin"}};
    EXPECT_EQ(request.body, core::buildMultipart(boundary, "file", "audio.wav", "audio/wav",
                                                 core::floatToWav(samples.data(), samples.size()), fields)
                                .body);
  }
}

}  // namespace
}  // namespace velquarin::stt
