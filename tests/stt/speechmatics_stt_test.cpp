/*
 * Runs the Speechmatics batch engine against the fixture's fake HTTP server, which hands out
 * queued replies in order and records each request. A transcription creates a job by multipart
 * POST, polls the job with GET until its status settles, then fetches the plain-text transcript.
 * The tests check the exact request sequence, the result fields, the single log line per outcome,
 * and how each kind of failure ends in an empty text with one error line.
 */
#include "stt/speechmatics_stt.h"

#include <gtest/gtest.h>

#include "cloud_engine_fixture.h"
#include "core/codecs.h"
#include "core/multipart.h"
#include "stt/speechmatics_protocol.h"

namespace velquarin::stt {
namespace {

using test::FakeReply;
using testing::CloudEngineTest;
using testing::kTestKey;
using testing::testOptions;

class SpeechmaticsStt : public CloudEngineTest {
 protected:
  // Every test starts with this 201 reply, so the engine's first request, the job creation, gets
  // the id job-9.
  void createJob() { server.queue(FakeReply::answer(201, R"({"id":"job-9"})")); }
};

TEST_F(SpeechmaticsStt, CreatesTheJobPollsItAndFetchesThePlainTranscript) {
  createJob();
  server.queue(FakeReply::answer(200, R"({"job":{"status":"running"}})"));
  // A 429 during polling is retried rather than ending the job, so the next poll still reaches the
  // done status.
  server.queue(FakeReply::answer(429, "slow down"));
  server.queue(FakeReply::answer(200, R"({"job":{"status":"done"}})"));
  server.queue(FakeReply::answer(200, "  ask not\n"));
  EngineOptions options = testOptions(EngineKind::speechmatics);
  options.endpoint = "us1";
  options.language = "en";
  options.model = "enhanced";
  options.prompt = "Velquarin";
  auto stt = engine(EngineKind::speechmatics, options);
  // Clearing here drops whatever building the engine logged, so only the transcription's own lines
  // are counted.
  log.clear();
  const std::vector<float> samples(1600, 0.5f);
  const SttResult result = stt->transcribe(samples.data(), samples.size());
  EXPECT_EQ(result.text, "ask not");
  // The transcript body carries no language, so the "en" comes from the options.
  EXPECT_EQ(result.language, "en");
  EXPECT_EQ(result.confidence, 1.0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("Speechmatics: transcribed chars=7 confidence=1.0000"), std::string::npos);

  const auto requests = server.requests();
  // One creation, three polls (running, 429, done) and one transcript fetch make five requests.
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Host"), "us1.asr.api.speechmatics.com");
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kTestKey);
  }
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v2/jobs");
  // The body is rebuilt with the boundary read back from the request: the WAV of the samples as
  // data_file plus the JSON config field carrying the prompt as vocabulary.
  EXPECT_EQ(
      requests[0].body,
      core::buildMultipart(
          testing::multipartBoundary(requests[0]), "data_file", "utterance.wav", "audio/wav",
          core::floatToWav(samples.data(), samples.size()),
          {{"config",
            R"({"transcription_config":{"additional_vocab":[{"content":"Velquarin"}],"language":"en","model":"enhanced"},"type":"transcription"})"}})
          .body);
  for (int i : {1, 2, 3}) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, "/v2/jobs/job-9");
  }
  EXPECT_EQ(requests[4].target, "/v2/jobs/job-9/transcript?format=txt");
}

TEST_F(SpeechmaticsStt, HowAJobEndsBadly) {
  struct Case {
    const char* what;
    std::vector<FakeReply> answers;  // after the creation
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"rejected",
       {FakeReply::answer(200, R"({"job":{"status":"rejected"}})")},
       {"Speechmatics: job rejected", R"(msg={"job":{"status":"rejected"}})"}},
      // The fixture's tear-down finds any log line that holds the key.
      {"rejected with the key repeated",
       {FakeReply::answer(200, std::string(R"({"job":{"status":"rejected","errors":[")") + kTestKey + "\"]}}")},
       {"Speechmatics: job rejected", R"("errors":["***"])"}},
      {"refused poll",
       {FakeReply::answer(403, R"({"code":403})")},
       {"Speechmatics: transcription failed", "http=403", R"(body={"code":403})"}},
      {"status without a job",
       {FakeReply::answer(200, R"({"jobs":[]})")},
       {"Speechmatics: poll parse failed", "msg=no job in the status response"}},
      {"transcript fetch fails",
       {FakeReply::answer(200, R"({"job":{"status":"done"}})"), FakeReply::answer(500, "oops")},
       {"Speechmatics: transcript fetch failed", "http=500", "body=oops"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    createJob();
    for (const auto& a : c.answers) server.queue(a);
    // After the queued replies run out, a standing running status answers every later request. A
    // case whose failure did not stop the polling would therefore poll on until the timeout and
    // log a different error.
    server.reply(FakeReply::answer(200, R"({"job":{"status":"running"}})"));
    auto stt = engine(EngineKind::speechmatics);
    log.clear();
    EXPECT_EQ(transcribe(*stt).text, "");
    // Each case must end in exactly one error line, and each expected fragment must appear once.
    ASSERT_EQ(log.matching({"ERR "}).size(), 1u);
    for (const auto& piece : c.pieces) EXPECT_EQ(log.count({piece}), 1u) << piece;
  }
  // A create reply whose "job" is not an id object fails before any poll.
  server.queue(FakeReply::answer(201, R"({"job":"x"})"));
  auto stt = engine(EngineKind::speechmatics);
  log.clear();
  EXPECT_EQ(transcribe(*stt).text, "");
  EXPECT_EQ(log.count({"ERR ", "Speechmatics: job create parse failed msg=no job id in the create response"}), 1u);
}

TEST_F(SpeechmaticsStt, AJobThatNeverEndsIsGivenUpAfterSixtySeconds) {
  createJob();
  server.reply(FakeReply::answer(200, R"({"job":{"status":"running"}})"));
  auto stt = engine(EngineKind::speechmatics);
  log.clear();
  EXPECT_EQ(transcribe(*stt).text, "");
  // The standing running reply never settles, so the engine stops after exactly 200 polls.
  EXPECT_EQ(server.requests().size(), 201u);  // the creation and 200 polls
  EXPECT_EQ(log.count({"ERR ", "Speechmatics: poll timed out msg=job-9"}), 1u);
}

}  // namespace
}  // namespace velquarin::stt
