// The real program dictating through a cloud engine: velquarin runs in its
// own mount and network namespace where api.deepgram.com is this test's
// loopback fake (the test CA is the trusted bundle there), hears jfk.wav on
// a private PulseAudio microphone, and must type the fake's transcript into
// a real X window.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <sys/wait.h>

#include "core/settings.h"
#include "core/settings_file.h"
#include "support/child_process.h"
#include "support/fake_https_server.h"
#include "support/provider_sandbox.h"
#include "support/pulse_fixture.h"
#include "support/test_data.h"
#include "support/test_window.h"
#include "support/xvfb_display.h"

namespace velquarin::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "dg-e2e-SECRET-0042";
constexpr const char* kTranscript = "And so my fellow Americans, ask not what your country can do for you.";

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

TEST(CloudDictationIntegration, SpeechIsSentToTheProviderAndItsTranscriptTyped) {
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
  settings.textOutput.typedSuffix = " ";
  settings.logs.folder = diagnostics.string();
  settings.logs.keepFor[core::LogKind::Diagnostics] = "1d";
  ASSERT_TRUE(core::saveSettings(appData / "settings.txt", settings, appData / "master.key"));
  std::ofstream(appData / ".firstRunDone") << "1";

  test::FakeHttpsServer provider;
  provider.reply(test::FakeReply::answer(
      200, std::string(R"({"results":{"channels":[{"alternatives":[{"transcript":")") + kTranscript +
               R"(","confidence":0.93}]}]}})",
      {{"Content-Type", "application/json"}}));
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
  EXPECT_NE(logText().find("Deepgram: initialized model=nova-3 language=en"), std::string::npos) << logText();

  test::PlayerProcess player = pulse.playFile(jfk);
  ASSERT_TRUE(player.wait(30000)) << "paplay failed";
  ASSERT_TRUE(waitFor([&] { return window.text().find(kTranscript) != std::string::npos; }, 60s))
      << "typed: " << window.text() << "\n" << logText();

  program.terminate();
  ASSERT_FALSE(program.running());

  // What reached the provider: the phrase as WAV, with the key, model and language.
  const auto requests = provider.requests();
  ASSERT_GE(requests.size(), 1u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Host"), "api.deepgram.com");
    EXPECT_EQ(request.target.rfind("/v1/listen?model=nova-3&language=en&", 0), 0u) << request.target;
    EXPECT_EQ(request.header("Authorization"), std::string("Token ") + kKey);
    EXPECT_EQ(request.header("Content-Type"), "audio/wav");
    EXPECT_EQ(request.body.rfind("RIFF", 0), 0u);
    EXPECT_GT(request.body.size(), 16000u);  // at least half a second of speech
  }
  EXPECT_GE(sandbox.connectionsRelayed(), requests.size());

  const std::string log = logText();
  EXPECT_NE(log.find("Deepgram: transcribed chars="), std::string::npos) << log;
  EXPECT_EQ(log.find("ERR "), std::string::npos) << log;
  EXPECT_NE(log.find("velquarinApp: exited"), std::string::npos) << log;  // a clean end on SIGTERM
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_EQ(test::readAll(appData / "settings.txt").find(kKey), std::string::npos);
}

}  // namespace
}  // namespace velquarin::app
