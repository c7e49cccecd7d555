// The real program dictating live: velquarin streams what its private
// PulseAudio microphone hears (jfk.wav) to Deepgram's WebSocket, which in its
// own mount and network namespace is this test's loopback fake, and must type
// the fake's results into a real X window while the speech goes on, one
// number per utterance.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "cloud_dictation_fixture.h"
#include "support/fake_wss_server.h"
#include "support/test_data.h"
#include "support/tinyproxy.h"

namespace velquarin::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "dg-live-SECRET-0077";

std::string results(const std::string& transcript, int startMs, bool fromFinalize) {
  return R"({"type":"Results","is_final":true,"speech_final":false,"from_finalize":)" +
         std::string(fromFinalize ? "true" : "false") + R"(,"start":)" + std::to_string(startMs / 1000.0) +
         R"(,"duration":0.5,"channel":{"alternatives":[{"transcript":")" + transcript + R"("}]}})";
}

// Deepgram as this test plays it: one word while a span streams (once half a
// second of it has arrived), another as the answer to its Finalize.
class ScriptedDeepgram {
 public:
  std::vector<test::FakeWsMessage> onMessage(const test::FakeWsMessage& message) {
    std::lock_guard lock(mutex_);
    if (!message.text) {
      spanBytes_ += message.data.size();
      totalBytes_ += message.data.size();
      if (!midSent_ && spanBytes_ >= 16000) {
        midSent_ = true;
        return {{true, results("alpha" + std::to_string(span_ + 1), static_cast<int>(totalBytes_ / 32), false)}};
      }
      return {};
    }
    if (message.data == R"({"type":"Finalize"})") {
      ++span_;
      spanBytes_ = 0;
      midSent_ = false;
      return {{true, results("omega" + std::to_string(span_) + ".", static_cast<int>(totalBytes_ / 32), true)}};
    }
    return {};
  }
  int spans() {
    std::lock_guard lock(mutex_);
    return span_;
  }

 private:
  std::mutex mutex_;
  std::size_t spanBytes_ = 0;
  std::size_t totalBytes_ = 0;
  bool midSent_ = false;
  int span_ = 0;
};

// The script is declared before the fake that plays it, so it outlives it.
class LiveDictationIntegration : public test::CloudDictationFixture {
 protected:
  ScriptedDeepgram script;
  test::FakeWssServer provider;
};

TEST_F(LiveDictationIntegration, WordsAreTypedPieceByPieceWhileTheProviderStreamsThem) {
  deepgram().apiKey = kKey;
  deepgram().live = true;
  settings.addIndex = true;
  provider.onMessage([this](const test::FakeWsMessage& m) { return script.onMessage(m); });
  ASSERT_NO_FATAL_FAILURE(start({"api.deepgram.com"}, provider.port()));
  // The connection is made on the engine's own thread, after start-up.
  const std::string opened = "deepgramLive: live socket open model=nova-3 endpointingMs=400";
  ASSERT_TRUE(waitFor([&] { return logText().find(opened) != std::string::npos; }, 30s)) << logText();
  EXPECT_EQ(logText().find("live engine unavailable"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(playJfk());
  // Every span closed, answered, and its utterance ended with the suffix.
  ASSERT_TRUE(waitFor(
      [&] {
        const int spans = script.spans();
        return spans > 0 && typed().find("omega" + std::to_string(spans) + ". ") != std::string::npos;
      },
      60s))
      << "typed: " << typed() << "\n"
      << logText();

  ASSERT_NO_FATAL_FAILURE(stop());

  // One number per utterance, each before its first word; the words of a
  // span that lasted long enough came in two pieces.
  const std::string text = typed();
  const int spans = script.spans();
  std::size_t at = 0;
  for (int k = 1; k <= spans; ++k) {
    const std::string number = "(" + std::to_string(k) + ") ";
    const std::size_t numbered = text.find(number, at);
    ASSERT_NE(numbered, std::string::npos) << number << " in " << text;
    const std::size_t end = text.find("omega" + std::to_string(k) + ". ", numbered);
    ASSERT_NE(end, std::string::npos) << text;
    EXPECT_EQ(text.find('(', numbered + 1) > end, true) << text;  // no second number in one utterance
    at = end;
  }
  EXPECT_NE(text.find("(1) alpha1 omega1. "), std::string::npos) << text;

  // A piece was typed while its span still streamed.
  const std::string log = logText();
  const std::size_t firstResult = log.find("live result final=y speechFinal=n fromFinalize=n");
  const std::size_t firstClose = log.find("live span closed");
  ASSERT_NE(firstResult, std::string::npos) << log;
  EXPECT_LT(firstResult, firstClose) << log;

  // What reached the provider: the stream's URL and key, PCM16 audio, the
  // Finalize of every span and the end of the stream.
  const auto upgrades = provider.upgradeRequests();
  ASSERT_GE(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].header("Host"), "api.deepgram.com");
  EXPECT_EQ(upgrades[0].header("Authorization"), std::string("Token ") + kKey);
  EXPECT_EQ(upgrades[0].target.rfind("/v1/listen?model=nova-3&language=en&", 0), 0u) << upgrades[0].target;
  EXPECT_NE(
      upgrades[0].target.find("&encoding=linear16&sample_rate=16000&channels=1&interim_results=false&endpointing=400"),
      std::string::npos)
      << upgrades[0].target;
  std::size_t finalizes = 0;
  bool closeStream = false;
  for (const auto& m : provider.received()) {
    if (!m.text) {
      EXPECT_EQ(m.data.size() % 2, 0u);
    }
    finalizes += m.text && m.data == R"({"type":"Finalize"})";
    closeStream = closeStream || (m.text && m.data == R"({"type":"CloseStream"})");
  }
  EXPECT_EQ(finalizes, static_cast<std::size_t>(spans));
  EXPECT_TRUE(closeStream);

  EXPECT_EQ(log.find("ERR "), std::string::npos) << log;
  EXPECT_NE(log.find("velquarinApp: exited"), std::string::npos) << log;
  EXPECT_EQ(log.find(kKey), std::string::npos);
}

// The program behind a proxy that refuses the tunnel: the live engine's
// failure names the proxy and where it came from, and the proxy's password
// is in neither the log nor the settings file.
TEST_F(LiveDictationIntegration, AProxyThatRefusesTheTunnelIsNamedAndItsPasswordKeptOut) {
  if (auto reason = test::Tinyproxy::unavailableReason()) GTEST_SKIP() << *reason;
  test::Tinyproxy refusing({.user = {}, .password = {}, .onlyPort = 1});
  deepgram().apiKey = kKey;
  deepgram().live = true;
  constexpr const char* kProxyPassword = "pr0xy-S3CRET";
  ASSERT_NO_FATAL_FAILURE(
      start({"api.deepgram.com"}, refusing.port(), 3128,
            {{"https_proxy", std::string("http://velquarin:") + kProxyPassword + "@127.0.0.1:3128"}}));
  ASSERT_TRUE(waitFor([&] { return logText().find("live engine unavailable") != std::string::npos; }, 30s))
      << logText();
  const std::string log = logText();
  EXPECT_NE(log.find("live engine init failed msg=Deepgram live: the proxy 127.0.0.1:3128 (from https_proxy) refused "
                     "the tunnel (HTTP 403)"),
            std::string::npos)
      << log;
  EXPECT_GE(refusing.tunnels(), 1u);
  ASSERT_NO_FATAL_FAILURE(stop());
  EXPECT_EQ(logText().find(kProxyPassword), std::string::npos);
  EXPECT_EQ(test::readAll(appData / "settings.txt").find(kProxyPassword), std::string::npos);
  EXPECT_EQ(provider.connectionsAccepted(), 0u);
}

}  // namespace
}  // namespace velquarin::app
