// The real program dictating through a cloud provider, as its user meets it:
// a home of its own with the Silero model, the test's settings and the
// first-run mark; a private PulseAudio microphone; an Xvfb display with a
// system tray and a window to type into; and a provider sandbox in which the
// provider's host name leads to the test's loopback fake.
//
//   class CloudDictationIntegration : public test::CloudDictationFixture {
//    protected:
//     test::FakeHttpsServer provider;  // a member: it must outlive the program
//   };
//   TEST_F(CloudDictationIntegration, ...) {
//     deepgram().apiKey = "...";
//     provider.reply(...);
//     ASSERT_NO_FATAL_FAILURE(start({"api.deepgram.com"}, provider.port()));
//     ASSERT_NO_FATAL_FAILURE(playJfk());
//     ...
//   }
//
// TearDown ends the program and everything started around it before the
// test's own members (its fake, the script the fake plays) are destroyed, so
// a test that fails half-way never leaves the program talking to a dead fake.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/settings.h"
#include "support/child_process.h"
#include "support/provider_sandbox.h"
#include "support/pulse_fixture.h"
#include "support/test_data.h"
#include "support/test_window.h"
#include "support/tray_panel.h"
#include "support/xvfb_display.h"

namespace velquarin::test {

class CloudDictationFixture : public ::testing::Test {
 protected:
  // Skips where no sandbox can be made or the Silero model or jfk.wav is
  // missing; otherwise lays out the home and starts `settings` as Deepgram
  // with nova-3 in English, a blank after each utterance and the diagnostics
  // log kept for a day.
  void SetUp() override;
  void TearDown() override;

  // Deepgram's options in `settings`.
  stt::EngineOptions& deepgram();

  // Saves `settings`, starts the microphone, the display with its tray and
  // window, then the program in a sandbox where `hosts` lead to the fake on
  // 127.0.0.1:`fakePort` (reached there at `port`), with `environment` added
  // to the program's. Returns once the program has opened the microphone.
  void start(const std::vector<std::string>& hosts, std::uint16_t fakePort, std::uint16_t port = 443,
             const std::map<std::string, std::string>& environment = {});
  // Plays jfk.wav into the microphone and waits until the player is done.
  void playJfk();
  // SIGTERM to the program, which must then have ended.
  void stop();

  // The program's diagnostics log so far; empty until it has written one.
  std::string logText() const;
  // What has been typed into the window.
  std::string typed();
  // Connections the sandbox relayed to the fake.
  std::size_t connectionsRelayed() const;

  // Polls `done` every 50 ms until it holds or `limit` has passed.
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit);

  TempDir home;
  const std::filesystem::path appData = home.path() / "data" / "Velquarin";
  core::Settings settings;

 private:
  std::filesystem::path jfk_;
  std::optional<ProviderSandbox> sandbox_;
  std::optional<PulseFixture> pulse_;
  std::optional<XvfbDisplay> display_;
  std::optional<TrayPanel> tray_;
  std::optional<TestWindow> window_;
  std::optional<ChildProcess> program_;
};

}  // namespace velquarin::test
