// Provider texts a live engine must survive: a key the provider repeats in
// any spelling never reaches the log, and an utterance whose deltas never
// stop cannot grow the interim text without bound.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "stt/assemblyai_live_stt.h"
#include "stt/deepgram_live_stt.h"
#include "stt/openai_live_stt.h"
#include "support/connect_override.h"
#include "support/fake_wss_server.h"
#include "support/log_capture.h"

namespace velquarin::stt {
namespace {

using namespace std::chrono_literals;

// Generous: a sanitizer build on a busy machine moves megabytes slowly.
constexpr auto kPatience = 60s;

// The texts of the results an engine delivers, in order.
class Delivered {
 public:
  LiveResultCallback callback() {
    return [this](const LiveResult& result) {
      std::lock_guard lock(mutex_);
      texts_.push_back(result.text);
      arrived_.notify_all();
    };
  }
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, kPatience, [&] { return texts_.size() >= count; });
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> texts_;
};

class LiveProviderTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { core::initHttpClient(); }

  EngineSetup setupWith(const std::string& key) {
    EngineSetup setup;
    setup.options.apiKey = key;
    setup.options.language = "pt";
    setup.endpointingMs = 400;
    return setup;
  }

  test::LogCapture logs;
  test::FakeWssServer server;
  test::ConnectOverrideScope route{{{"api.openai.com", server.port()},
                                    {"api.deepgram.com", server.port()},
                                    {"streaming.assemblyai.com", server.port()}}};
};

const char* const kDelta = R"({"type":"conversation.item.input_audio_transcription.delta","delta":")";

std::string delta(const std::string& text) { return kDelta + text + "\"}"; }
std::string completed(const std::string& text) {
  return R"({"type":"conversation.item.input_audio_transcription.completed","transcript":")" + text + "\"}";
}

TEST_F(LiveProviderTextTest, AKeyTheProviderEscapesEncodesOrCutsNeverReachesTheLog) {
  const std::string key = "sk/SECRET+4711=";
  struct Case {
    const char* name;
    std::unique_ptr<LiveSttFrame> engine;
    std::string message;
    const char* logged;  // what the warning keeps of the message
  };
  Case cases[] = {
      {"Deepgram, cut inside the key", std::make_unique<DeepgramLiveStt>(),
       R"({"type":"Results","channel":"sk\/SECRET+47)", "last read: '\"***'"},
      {"AssemblyAI, cut inside the key", std::make_unique<AssemblyAiLiveStt>(),
       R"({"type":"Turn","transcript":"sk%2fSECRET%2b4)", "last read: '\"***'"},
      {"OpenAI, lower-case hex in an error", std::make_unique<OpenAiLiveStt>(),
       R"({"type":"error","error":{"message":"no such key: sk%2fSECRET%2b4711%3d"}})", "no such key: ***"},
      {"OpenAI, escaped in an error", std::make_unique<OpenAiLiveStt>(),
       R"({"type":"error","error":{"message":"no such key: sk\\\/SECRET+4711="}})", "no such key: ***"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    Delivered delivered;
    c.engine->open(setupWith(key), delivered.callback());
    // The connection is made on the engine's thread; a push before it is up
    // could still reach the previous case's session.
    const auto connected = std::chrono::steady_clock::now() + kPatience;
    while (c.engine->link().state != LiveLinkState::up && std::chrono::steady_clock::now() < connected) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(c.engine->link().state, LiveLinkState::up) << c.engine->link().error;
    server.pushText(c.message);
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (logs.count({"WARN", c.logged}) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(logs.count({"WARN", c.logged}), 1u);
    c.engine->close();
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
}

// 24 deltas of 1 MiB once gave a 24 MiB interim result, each delta copying
// all of it; now the utterance stops at the bound with one warning, and the
// next utterance starts afresh.
TEST_F(LiveProviderTextTest, AnUtteranceWhoseDeltasNeverStopEndsAtTheBoundAndTheSessionGoesOn) {
  constexpr std::size_t kBound = OpenAiLiveStt::kMaxPendingTextBytes;
  OpenAiLiveStt engine;
  Delivered delivered;
  engine.open(setupWith("key-4242"), delivered.callback());
  const std::string quarter(kBound / 4, 'w');
  for (int i = 0; i < 4; ++i) server.pushText(delta(quarter));  // exactly the bound: still an utterance
  const std::string mebibyte(1 << 20, 'x');
  for (int i = 0; i < 24; ++i) server.pushText(delta(mebibyte));
  server.pushText(completed("done."));
  server.pushText(delta("next"));
  server.pushText(completed("next."));

  const auto texts = delivered.waitFor(7);
  engine.close();
  ASSERT_EQ(texts.size(), 7u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(texts[i].size(), (i + 1) * quarter.size()) << i;
  EXPECT_EQ(std::vector<std::string>(texts.begin() + 4, texts.end()),
            (std::vector<std::string>{"done.", "next", "next."}));
  const auto warnings = logs.matching({"WARN", "openAiLive", "live parse failed"});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(std::to_string(kBound) + " bytes"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace velquarin::stt
