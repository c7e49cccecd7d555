/*
 * Implements the fixture the header declares. SetUp skips the test when there is no sandbox or
 * test data, and otherwise lays out a private home holding the Silero model and default Deepgram
 * settings. start() saves those settings and brings up, in order, the provider sandbox,
 * PulseAudio, an Xvfb display, its tray and window, and finally the program. Tests then play
 * jfk.wav and poll the window text and the diagnostics log. TearDown resets the optionals in
 * exactly the reverse of that start order.
 */
#include "cloud_dictation_fixture.h"

#include <fstream>
#include <map>
#include <thread>

#include "core/settings_file.h"

namespace velquarin::test {
namespace {

using namespace std::chrono_literals;

// The error_code overload keeps a missing folder from throwing, and the result is then an empty
// path. The order of directory entries is unspecified, so this is only meaningful while the folder
// holds a single file.
std::filesystem::path onlyFile(const std::filesystem::path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) return entry.path();
  return {};
}

}  // namespace

void CloudDictationFixture::SetUp() {
  // The skip comes before any file is touched, so a skipped test leaves nothing behind in the
  // temporary home.
  if (const auto reason = ProviderSandbox::unavailableReason()) GTEST_SKIP() << *reason;
  VELQUARIN_TEST_DATA_FILE(silero, "ggml-silero-v5.1.2.bin");
  VELQUARIN_TEST_DATA_FILE(jfk, "jfk.wav");
  jfk_ = jfk;

  std::filesystem::create_directories(appData / "models");
  std::filesystem::create_directories(home.path() / "config");
  std::filesystem::copy_file(silero, appData / "models" / "ggml-silero-v5.1.2.bin");

  settings.engine = "deepgram";
  deepgram().model = "nova-3";
  deepgram().language = "en";
  settings.textOutput.typedSuffix = " ";
  settings.logs.folder = (home.path() / "diagnostics").string();
  settings.logs.keepFor[core::LogKind::Diagnostics] = "1d";
}

void CloudDictationFixture::TearDown() {
  program_.reset();
  window_.reset();
  tray_.reset();
  display_.reset();
  pulse_.reset();
  sandbox_.reset();
}

stt::EngineOptions& CloudDictationFixture::deepgram() { return settings.engines[stt::EngineKind::deepgram]; }

void CloudDictationFixture::start(const std::vector<std::string>& hosts, std::uint16_t fakePort, std::uint16_t port,
                                  const std::map<std::string, std::string>& environment) {
  // The settings are written only here, so any changes a test makes to `settings` or `deepgram()`
  // must come before start().
  ASSERT_TRUE(core::saveSettings(appData / "settings.txt", settings, appData / "master.key"));
  // This writes the first-run mark that the header describes.
  std::ofstream(appData / ".firstRunDone") << "1";

  sandbox_.emplace(hosts, fakePort, port);
  pulse_.emplace();
  ASSERT_TRUE(pulse_->ok()) << pulse_->error();
  display_.emplace();
  std::map<std::string, std::string> env = {
      {"DISPLAY", display_->name()},
      {"HOME", home.path().string()},
      {"XDG_DATA_HOME", (home.path() / "data").string()},
      {"XDG_CONFIG_HOME", (home.path() / "config").string()},
      {"NO_AT_BRIDGE", "1"},
  };
  tray_.emplace(display_->name());
  window_.emplace(display_->name());

  // The test's entries are applied after the defaults, so one with the same name, such as DISPLAY
  // or HOME, replaces the default.
  for (const auto& [name, value] : environment) env[name] = value;
  program_.emplace(sandbox_->command({VELQUARIN_PROGRAM}), env);
  ASSERT_TRUE(sandbox_->waitUntilReady(20s)) << sandbox_->error();
  // The program logs " connected device=" once it has opened the microphone. Up to 60 s is
  // allowed, and the log is printed on failure.
  ASSERT_TRUE(waitFor([&] { return logText().find(" connected device=") != std::string::npos; }, 60s)) << logText();
}

void CloudDictationFixture::playJfk() {
  ASSERT_TRUE(pulse_) << "start() first";
  PlayerProcess player = pulse_->playFile(jfk_);
  ASSERT_TRUE(player.wait(30000)) << "paplay failed";
}

void CloudDictationFixture::stop() {
  ASSERT_TRUE(program_) << "start() first";
  program_->terminate();
  // This checks that the program has actually ended, not merely that the signal was sent.
  ASSERT_FALSE(program_->running());
}

std::string CloudDictationFixture::logText() const {
  const auto file = onlyFile(std::filesystem::path(settings.logs.folder) / "diagnostics");
  return file.empty() ? std::string() : readAll(file);
}

std::string CloudDictationFixture::typed() { return window_ ? window_->text() : std::string(); }

std::size_t CloudDictationFixture::connectionsRelayed() const { return sandbox_ ? sandbox_->connectionsRelayed() : 0; }

bool CloudDictationFixture::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // There is one last check after the deadline, so a condition that became true during the final
  // 50 ms sleep still counts as met.
  return done();
}

}  // namespace velquarin::test
