// The toolkit started once per test process on a private Xvfb display, with a
// tray model that the tests drive.
#pragma once

#include <string>
#include <vector>

#include <wx/app.h>

#include "app/tray_icon.h"

namespace velquarin::test {

// The application object of the test process: a tray model whose state the
// tests set and whose commands it records.
class TestTrayApp : public wxApp, public app::TrayModel {
 public:
  bool isMuted() const override { return muted; }
  bool micOk() const override { return mic; }
  stt::EngineKind engineKind() const override { return engine; }
  std::string microphone() const override { return chosenMicrophone; }
  bool autostartEnabled() const override { return autostart; }
  std::vector<audio::InputDevice> inputDevices() const override { return devices; }
  std::string dictationOffReason() const override { return offReason; }
  void setMuted(bool on) override { commands.push_back(std::string("mute:") + (on ? "yes" : "no")); }
  void chooseMicrophone(const std::string& id) override { commands.push_back("microphone:" + id); }
  void chooseEngine(stt::EngineKind kind) override {
    commands.push_back("engine:" + std::to_string(static_cast<int>(kind)));
  }
  void toggleAutostart(bool on) override { commands.push_back(std::string("autostart:") + (on ? "yes" : "no")); }
  void editTextOutput() override { commands.push_back("textOutput"); }
  void editLogs() override { commands.push_back("logs"); }
  void showTaskbarHint() override { commands.push_back("hint"); }

  void resetState() {
    muted = false;
    mic = true;
    engine = stt::EngineKind::whisperCpp;
    chosenMicrophone.clear();
    autostart = false;
    devices.clear();
    offReason.clear();
    commands.clear();
  }

  bool muted = false;
  bool mic = true;
  stt::EngineKind engine = stt::EngineKind::whisperCpp;
  std::string chosenMicrophone;
  bool autostart = false;
  std::vector<audio::InputDevice> devices;
  std::string offReason;
  std::vector<std::string> commands;
};

// Starts Xvfb and the toolkit with a TestTrayApp the first time it is called;
// false when either failed. Both last until the process ends.
bool startToolkitOnPrivateDisplay();
TestTrayApp& testTrayApp();

}  // namespace velquarin::test
