// The real program dictating live: velquarin streams what its private
// PulseAudio microphone hears (jfk.wav) to Deepgram's WebSocket, which in its
// own mount and network namespace is this test's loopback fake, and must type
// the fake's results into a real X window while the speech goes on, one
// number per utterance.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/settings.h"
#include "core/settings_file.h"
#include "support/child_process.h"
#include "support/fake_wss_server.h"
#include "support/provider_sandbox.h"
#include "support/pulse_fixture.h"
#include "support/test_data.h"
#include "support/test_window.h"
#include "support/xvfb_display.h"

namespace velquarin::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "dg-live-SECRET-0077";

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::filesystem::path onlyFile(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) return entry.path();
  return {};
}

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

TEST(LiveDictationIntegration, WordsAreTypedPieceByPieceWhileTheProviderStreamsThem) {
  if (const auto reason = test::ProviderSandbox::unavailableReason()) GTEST_SKIP() << *reason;
  VELQUARIN_TEST_DATA_FILE(silero, "ggml-silero-v5.1.2.bin");
  VELQUARIN_TEST_DATA_FILE(jfk, "jfk.wav");

  test::TempDir home;
  const auto data = home.path() / "data";
  const auto appData = data / "Velquarin";
  const auto diagnostics = home.path() / "diagnostics";
  std::filesystem::create_directories(appData / "models");
  std::filesystem::create_directories(home.path() / "config");
  std::filesystem::copy_file(silero, appData / "models" / "ggml-silero-v5.1.2.bin");

  core::Settings settings;
  settings.engine = "deepgram";
  auto& deepgram = settings.engines[stt::EngineKind::deepgram];
  deepgram.apiKey = kKey;
  deepgram.model = "nova-3";
  deepgram.language = "en";
  deepgram.live = true;
  settings.addIndex = true;
  settings.textOutput.typedSuffix = " ";
  settings.logs.folder = diagnostics.string();
  settings.logs.keepFor[core::LogKind::Diagnostics] = "1d";
  ASSERT_TRUE(core::saveSettings(appData / "settings.txt", settings, appData / "master.key"));
  std::ofstream(appData / ".firstRunDone") << "1";

  ScriptedDeepgram script;
  test::FakeWssServer provider;
  provider.onMessage([&](const test::FakeWsMessage& m) { return script.onMessage(m); });
  test::ProviderSandbox sandbox({"api.deepgram.com"}, provider.port());

  test::PulseFixture pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error();
  test::XvfbDisplay display;
  const std::map<std::string, std::string> env = {
      {"DISPLAY", display.name()},          {"HOME", home.path().string()},
      {"XDG_DATA_HOME", data.string()},     {"XDG_CONFIG_HOME", (home.path() / "config").string()},
      {"NO_AT_BRIDGE", "1"},
  };
  test::ChildProcess tray({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                           "--height", "24"},
                          env, true);
  std::this_thread::sleep_for(300ms);
  test::TestWindow window(display.name());

  test::ChildProcess program(sandbox.command({VELQUARIN_PROGRAM}), env);
  ASSERT_TRUE(sandbox.waitUntilReady(20s)) << sandbox.error();

  const auto logText = [&] {
    const auto file = onlyFile(diagnostics / "diagnostics");
    return file.empty() ? std::string() : test::readAll(file);
  };
  ASSERT_TRUE(waitFor([&] { return logText().find(" connected device=") != std::string::npos; }, 60s)) << logText();
  ASSERT_NE(logText().find("deepgramLive: live socket open model=nova-3 endpointingMs=400"), std::string::npos)
      << logText();
  EXPECT_EQ(logText().find("live engine unavailable"), std::string::npos);

  test::PlayerProcess player = pulse.playFile(jfk);
  ASSERT_TRUE(player.wait(30000)) << "paplay failed";
  // Every span closed, answered, and its utterance ended with the suffix.
  ASSERT_TRUE(waitFor(
      [&] {
        const int spans = script.spans();
        return spans > 0 && window.text().find("omega" + std::to_string(spans) + ". ") != std::string::npos;
      },
      60s))
      << "typed: " << window.text() << "\n" << logText();

  program.terminate();
  ASSERT_FALSE(program.running());

  // One number per utterance, each before its first word; the words of a
  // span that lasted long enough came in two pieces.
  const std::string typed = window.text();
  const int spans = script.spans();
  std::size_t at = 0;
  for (int k = 1; k <= spans; ++k) {
    const std::string number = "(" + std::to_string(k) + ") ";
    const std::size_t numbered = typed.find(number, at);
    ASSERT_NE(numbered, std::string::npos) << number << " in " << typed;
    const std::size_t end = typed.find("omega" + std::to_string(k) + ". ", numbered);
    ASSERT_NE(end, std::string::npos) << typed;
    EXPECT_EQ(typed.find('(', numbered + 1) > end, true) << typed;  // no second number in one utterance
    at = end;
  }
  EXPECT_NE(typed.find("(1) alpha1 omega1. "), std::string::npos) << typed;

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
  EXPECT_NE(upgrades[0].target.find("&encoding=linear16&sample_rate=16000&channels=1&interim_results=false&endpointing=400"),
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

}  // namespace
}  // namespace velquarin::app
