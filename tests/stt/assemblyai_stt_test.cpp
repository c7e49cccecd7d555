/*
 * Tests the AssemblyAI engine and its protocol helpers. The helpers build the job request, keyterm
 * list, job URL and auth header, and read the upload, create and poll answers. The engine runs
 * against a loopback fake server: it uploads the phrase as WAV, creates a job from the returned
 * upload URL, then polls that job by id until it completes, fails, times out or is aborted.
 * startJob queues the first two answers, so every later queued or default reply answers a GET
 * poll. polls() counts those GETs, and the fake clock's sleep count shows the waits between them.
 */
#include "stt/assemblyai_stt.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "cloud_engine_fixture.h"
#include "core/codecs.h"
#include "stt/assemblyai_protocol.h"

namespace velquarin::stt {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using testing::CloudEngineTest;
using testing::kTestKey;
using testing::testOptions;

// Each case changes default options and expects the exact compact body, with keys in sorted order.
// The default language "pt" gives language_code. An empty language gives language_detection:true
// instead. The prompt is split on commas and trimmed, empty pieces are dropped, and quotes are
// escaped, so " Velquarin ,, say \"hi\" " becomes two word_boost entries. redactPii adds a fixed
// list of six policies.
TEST(AssemblyAiProtocol, TheJobRequestFollowsTheOptions) {
  struct Case {
    void (*set)(EngineOptions&);
    const char* request;
  };
  const Case cases[] = {
      {[](EngineOptions&) {},
       R"({"audio_url":"https://cdn/u1","disfluencies":false,"filter_profanity":false,"format_text":true,"language_code":"pt","punctuate":true,"speech_models":["universal-3-5-pro"]})"},
      {[](EngineOptions& o) {
         o.language.clear();
         o.model = "universal-2";
         o.prompt = " Velquarin ,, say \"hi\" ";
         o.fillerWords = o.profanityFilter = true;
         o.punctuate = o.formatText = false;
       },
       R"({"audio_url":"https://cdn/u1","disfluencies":true,"filter_profanity":true,"format_text":false,"language_detection":true,"punctuate":false,"speech_models":["universal-2"],"word_boost":["Velquarin","say \"hi\""]})"},
      {[](EngineOptions& o) { o.redactPii = true; },
       R"({"audio_url":"https://cdn/u1","disfluencies":false,"filter_profanity":false,"format_text":true,"language_code":"pt","punctuate":true,"redact_pii":true,"redact_pii_policies":["person_name","phone_number","email_address","credit_card_number","banking_information","location"],"speech_models":["universal-3-5-pro"]})"},
  };
  for (const Case& c : cases) {
    EngineOptions o;
    c.set(o);
    EXPECT_EQ(assemblyAiTranscriptRequest(o, "https://cdn/u1"), c.request);
  }
  EXPECT_EQ(assemblyAiKeytermsJson(R"(a, b "c" \ d,)"), R"(["a","b \"c\" \\ d"])");
  // A list that is only blanks gives an empty string, not "[]".
  EXPECT_EQ(assemblyAiKeytermsJson(" , "), "");
  // The job id is percent-encoded, so its '/' and '?' stay inside one path segment and cannot
  // climb out of /v2/transcript/.
  EXPECT_EQ(assemblyAiJobUrl("5a/../x?y"), "https://api.assemblyai.com/v2/transcript/5a%2F..%2Fx%3Fy");
  // The key is sent as it stands, with no scheme word before it.
  EXPECT_EQ(assemblyAiAuthHeader("k"), "Authorization: k");
}

// Each bad body must throw runtime_error carrying the parser's own message. The inner catch checks
// the text and rethrows, so EXPECT_THROW still sees the type.
TEST(AssemblyAiProtocol, AnswersAreReadOrRefusedWithTheirOwnMessages) {
  EXPECT_EQ(parseAssemblyAiUploadUrl(R"({"upload_url":"https://cdn/u"})"), "https://cdn/u");
  EXPECT_EQ(parseAssemblyAiJobId(R"({"id":"j1","status":"queued"})"), "j1");
  for (const char* bad : {R"({})", R"({"upload_url":3,"id":4})", "[]", "\"x\""}) {
    EXPECT_THROW(
        try { parseAssemblyAiUploadUrl(bad); } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "no upload_url in the upload response");
          throw;
        },
        std::runtime_error);
    EXPECT_THROW(
        try { parseAssemblyAiJobId(bad); } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "no job id in the create response");
          throw;
        },
        std::runtime_error);
  }
  EXPECT_EQ(parseAssemblyAiStatus(R"({"status":"processing"})"), "processing");
  // A missing status reads as empty, while a status of the wrong type or a body that is not an
  // object throws.
  EXPECT_EQ(parseAssemblyAiStatus(R"({})"), "");
  EXPECT_ANY_THROW(parseAssemblyAiStatus(R"({"status":1})"));
  EXPECT_ANY_THROW(parseAssemblyAiStatus("[]"));

  ProviderTranscript t =
      parseAssemblyAiTranscript(R"({"status":"completed","text":"hi","confidence":0.5,"language_code":"en"})", "pt");
  EXPECT_EQ(t.text, "hi");
  EXPECT_EQ(t.confidence, 0.5);
  EXPECT_EQ(t.language, "en");
  // Null text and confidence and a non-string language fall back to empty text, confidence 1.0 and
  // the configured language "pt".
  t = parseAssemblyAiTranscript(R"({"status":"completed","text":null,"confidence":null,"language_code":7})", "pt");
  EXPECT_EQ(t.text, "");
  EXPECT_EQ(t.confidence, 1.0);
  EXPECT_EQ(t.language, "pt");
  EXPECT_ANY_THROW(parseAssemblyAiTranscript(R"({"text":5})", "pt"));
}

class AssemblyAiStt : public CloudEngineTest {
 protected:
  // The upload and the job creation succeed; polls get what the test says.
  void startJob() {
    server.queue(FakeReply::answer(200, R"({"upload_url":"https://cdn.assemblyai.com/upload/u1"})"));
    server.queue(FakeReply::answer(200, R"({"id":"job-7","status":"queued"})"));
  }
  // Upload and create are POSTs, so counting GETs counts only polls; each bool adds 0 or 1.
  std::size_t polls() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == "GET";
    return n;
  }
};

// The four queued polls are processing, 503, dropped and completed. Each poll waits first, which
// gives four sleeps. With the upload and the create, that makes six requests.
TEST_F(AssemblyAiStt, UploadsCreatesTheJobAndPollsUntilItIsCompleted) {
  startJob();
  server.queue(FakeReply::answer(200, R"({"status":"processing"})"));
  server.queue(FakeReply::answer(503, "busy"));
  server.queue(FakeReply::drop());
  server.queue(
      FakeReply::answer(200, R"({"status":"completed","text":"ask not","confidence":0.92,"language_code":"en"})"));
  EngineOptions options = testOptions(EngineKind::assemblyAi);
  options.prompt = "Velquarin";
  auto stt = engine(EngineKind::assemblyAi, options);
  // Clearing after engine() drops init's own log line, so only the transcribe line is counted.
  log.clear();
  const std::vector<float> samples(1600, 0.5f);
  const SttResult result = stt->transcribe(samples.data(), samples.size());
  EXPECT_EQ(result.text, "ask not");
  EXPECT_EQ(result.language, "en");
  EXPECT_DOUBLE_EQ(result.confidence, 0.92);
  EXPECT_EQ(fakeClock.sleeps(), 4);
  // A busy or dropped poll is retried without a word.
  ASSERT_EQ(log.lines().size(), 1u);
  // chars=7 is the length of "ask not"; confidence is printed with four decimals.
  EXPECT_NE(log.lines()[0].find("AssemblyAI: transcribed chars=7 confidence=0.9200"), std::string::npos);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& r : requests) {
    // Polls carry the host and bare key just as the two POSTs do.
    EXPECT_EQ(r.header("Host"), "api.assemblyai.com");
    EXPECT_EQ(r.header("Authorization"), kTestKey);
  }
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v2/upload");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(requests[0].body, core::floatToWav(samples.data(), samples.size()));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/v2/transcript");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  // The create body must be what the helper builds from the same options and the URL from the
  // upload answer.
  EXPECT_EQ(requests[1].body, assemblyAiTranscriptRequest(options, "https://cdn.assemblyai.com/upload/u1"));
  for (std::size_t i = 2; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, "/v2/transcript/job-7");
  }
}

// Each case lists the replies after upload and create, the pieces that must each appear exactly
// once in the log, and how many polls the engine makes before giving up.
TEST_F(AssemblyAiStt, HowAJobEndsBadly) {
  struct Case {
    const char* what;
    std::vector<FakeReply> answers;  // after the upload and the creation
    std::vector<std::string> pieces;
    std::size_t polls;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"the job failed", {FakeReply::answer(200, R"({"status":"error","error":"no audio"})")},
       {"ERR ", "AssemblyAI: transcription failed", R"(msg={"status":"error","error":"no audio"})"}, 1},
      // A refused poll does not get better by asking again for 60 s.
      {"the job is refused", {FakeReply::answer(200, R"({"status":"queued"})"), FakeReply::answer(404, R"({"error":"gone"})")},
       {"ERR ", "AssemblyAI: transcription failed", "http=404", R"(body={"error":"gone"})"}, 2},
      {"401 while polling", {FakeReply::answer(401, R"({"error":"bad key"})")},
       {"AssemblyAI: transcription failed", "http=401"}, 1},
      // The fixture's tear-down finds any log line that holds the key.
      {"a failed job whose error repeats the key",
       {FakeReply::answer(200, std::string(R"({"status":"error","error":"key )") + kTestKey + " refused\"}")},
       {"ERR ", "AssemblyAI: transcription failed", R"("error":"key *** refused")"}, 1},
      {"a poll that is not JSON", {FakeReply::answer(200, "<html>")},
       {"ERR ", "AssemblyAI: poll parse failed", "msg=malformed response: "}, 1},
      {"a status of the wrong type", {FakeReply::answer(200, R"({"status":3})")},
       {"ERR ", "AssemblyAI: poll parse failed"}, 1},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    startJob();
    for (const auto& a : c.answers) server.queue(a);
    // Once the queue is empty, any further request gets this default 500.
    server.reply(FakeReply::answer(500, "default"));
    auto stt = engine(EngineKind::assemblyAi);
    // The server's request record keeps growing across cases, so the count is taken as a
    // difference.
    const std::size_t before = polls();
    log.clear();
    EXPECT_EQ(transcribe(*stt).text, "");
    EXPECT_EQ(polls() - before, c.polls);
    // Every bad ending logs exactly one ERR line, whatever its cause.
    ASSERT_EQ(log.matching({"ERR "}).size(), 1u);
    for (const auto& piece : c.pieces) EXPECT_EQ(log.count({piece}), 1u) << piece;
  }

  // The upload answer lacks its URL / the create answer lacks its id.
  for (const char* upload : {R"({"upload_url":7})", R"({"upload_url":"https://cdn/u"})"}) {
    server.queue(FakeReply::answer(200, upload));
    server.queue(FakeReply::answer(200, R"({"status":"queued"})"));
    auto e = engine(EngineKind::assemblyAi);
    log.clear();
    EXPECT_EQ(transcribe(*e).text, "");
    EXPECT_EQ(log.count({"ERR ", "AssemblyAI: request failed msg=no "}), 1u);
  }
}

// The fake clock makes the 60 s budget pass without real waiting. The timeout line names the job
// id, and the result is empty.
TEST_F(AssemblyAiStt, AJobThatNeverEndsIsGivenUpAfterSixtySeconds) {
  startJob();
  server.reply(FakeReply::answer(200, R"({"status":"processing"})"));
  auto stt = engine(EngineKind::assemblyAi);
  log.clear();
  EXPECT_EQ(transcribe(*stt).text, "");
  EXPECT_EQ(polls(), 200u);  // one every 300 ms of the 60 s
  EXPECT_EQ(log.count({"ERR ", "AssemblyAI: poll timed out msg=job-7"}), 1u);
}

TEST_F(AssemblyAiStt, AnAbortWhilePollingEndsWithoutALogLine) {
  startJob();
  // Held polls are never answered, so only an abort can end the call.
  server.reply(FakeReply::hold());
  auto stt = engine(EngineKind::assemblyAi);
  log.clear();
  auto call = std::async(std::launch::async, [&] { return transcribe(*stt); });
  // Three requests means the upload, the create and the first poll have been sent.
  ASSERT_TRUE(server.waitForRequests(3));
  const auto abortedAt = std::chrono::steady_clock::now();
  while (call.wait_for(10ms) != std::future_status::ready) stt->abort();
  // Seconds at most on a loaded machine, where the held poll would wait out
  // the 30 s stall bound.
  EXPECT_LT(std::chrono::steady_clock::now() - abortedAt, 5s);
  EXPECT_EQ(call.get().text, "");
  // An abort returns empty text and writes no log line at all, not even an error.
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace velquarin::stt
