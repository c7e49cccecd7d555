// The notification-area icon: what dictation is doing, whether the microphone
// works or the program is muted, the tooltip, the single click that toggles
// mute and the menu through which every command is reached.
#pragma once

#include <string>
#include <vector>

#include <wx/menu.h>
#include <wx/taskbar.h>
#include <wx/timer.h>
#include <wx/weakref.h>

#include "app/tray_state.h"
#include "audio/input_device.h"
#include "core/engine_options.h"

namespace velquarin::app {

enum TrayMenuId : int {
  quit = 6001,
  logs = 6002,
  about = 6004,
  autostart = 6005,
  textOutput = 6006,
  mute = 6007,
  taskbarHint = 6008,
  engineFirst = 6100,
  microphoneDefault = 6300,
  microphoneFirst = 6301,
  microphoneLast = 6399,
  clickTimer = 6400,
  resultTimer = 6401,
};

// What the icon shows and what its menu does; the running application
// object provides it.
class TrayModel {
 public:
  virtual ~TrayModel() = default;
  virtual bool isMuted() const = 0;
  virtual bool micOk() const = 0;
  virtual stt::EngineKind engineKind() const = 0;
  virtual std::string microphone() const = 0;
  virtual bool autostartEnabled() const = 0;
  virtual std::vector<audio::InputDevice> inputDevices() const = 0;
  // Why dictation is off although the user did not mute it ("no VAD model");
  // empty while it runs.
  virtual std::string dictationOffReason() const { return {}; }
  // Why the user's settings were not saved; empty while they are.
  virtual std::string settingsProblem() const { return {}; }
  // Why the live engine did not open while batch dictation runs; empty otherwise.
  virtual std::string liveFailure() const { return {}; }

  virtual void setMuted(bool on) = 0;
  virtual void chooseMicrophone(const std::string& id) = 0;
  virtual void chooseEngine(stt::EngineKind kind) = 0;
  virtual void toggleAutostart(bool on) = 0;
  virtual void editTextOutput() = 0;
  virtual void editLogs() = 0;
  virtual void showTaskbarHint() = 0;
};

// The running application object as a TrayModel, or null.
TrayModel* runningTrayModel();

// True when the running application is muted.
bool isMuted();

inline constexpr int kTrayIconSize = 16;

// Closes a shown popup menu (the toolkit's own call for it).
void popDownMenu(wxMenu& menu);

// `offReason`: why dictation is off although not muted; empty while it runs.
// `liveFailure`: why the live engine did not open while batch runs instead.
// `settingsProblem`: why the settings were not saved, on a line of its own.
std::string trayTooltip(bool muted, bool micOk, const std::string& offReason = {}, const std::string& liveFailure = {},
                        const std::string& settingsProblem = {});
std::string aboutText();

class TrayIcon : public wxTaskBarIcon {
 public:
  TrayIcon();
  ~TrayIcon() override;

  // Shows the icon; false when it could not be installed.
  bool install();
  void setState(TrayState state, double confidence);
  void refresh();

  TrayState state() const { return state_; }
  double confidence() const { return confidence_; }
  bool resultTimerRunning() const { return resultTimer_.IsRunning(); }
  int refreshCount() const { return refreshCount_; }
  const std::string& tooltip() const { return tooltip_; }
  const wxBitmap& bitmap() const { return bitmap_; }
  const std::vector<audio::InputDevice>& devices() const { return devices_; }

  // Closes the menu when it is open (a shutdown must not wait for the user).
  void dismissMenu();

  // Menu and click handling, reachable for tests.
  void handleMenuCommand(int id, bool checked);
  void handleLeftClick();

 protected:
  wxMenu* CreatePopupMenu() override;

 private:
  void onLeftDown(wxTaskBarIconEvent& event);
  void onResultTimer(wxTimerEvent& event);
  void onMenu(wxCommandEvent& event);

  std::vector<audio::InputDevice> devices_;
  wxWeakRef<wxMenu> openMenu_;  // the menu on screen; the toolkit owns and deletes it
  wxTimer resultTimer_;
  TrayState state_ = TrayState::idle;
  double confidence_ = -1.0;
  int refreshCount_ = 0;
  std::string tooltip_;
  wxBitmap bitmap_;

  wxDECLARE_EVENT_TABLE();
};

}  // namespace velquarin::app
