// The toolkit application object: owns the tray icon and the dictation, runs
// the start-up in order, and takes everything down at Quit, SIGINT or SIGTERM.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <wx/app.h>
#include <wx/timer.h>

#include "app/dictation.h"
#include "app/rewriter_link.h"
#include "app/single_instance.h"
#include "app/tray_icon.h"

namespace velquarin::app {

class VelquarinApp : public wxApp, public DictationHost, public TrayModel {
 public:
  VelquarinApp();
  ~VelquarinApp() override;

  bool OnInit() override;
  int OnExit() override;
  bool OnCmdLineHelp(wxCmdLineParser& parser) override;

  // DictationHost
  void post(std::function<void()> call) override;
  void showTrayState(TrayState state, double confidence) override;
  void refreshTray() override;

  // TrayModel
  bool isMuted() const override;
  bool micOk() const override;
  stt::EngineKind engineKind() const override;
  std::string microphone() const override;
  bool autostartEnabled() const override;
  std::vector<audio::InputDevice> inputDevices() const override;
  std::string dictationOffReason() const override;
  std::string settingsProblem() const override;
  std::string liveFailure() const override;
  void setMuted(bool on) override;
  void chooseMicrophone(const std::string& id) override;
  void chooseEngine(stt::EngineKind kind) override;
  void toggleAutostart(bool on) override;
  void editTextOutput() override;
  void editLogs() override;
  void showTaskbarHint() override;

  // Removes the icon and ends the event loop; the shutdown follows.
  void quit();

 protected:
  // Makes and shows the tray icon; false when it could not be installed,
  // which ends the start-up. A test replaces it to see that path.
  virtual bool installTrayIcon();
  // Whether a notification-area host runs on the display now.
  virtual bool trayHostPresent() const;
  // Says in a window of its own why the program ends; returns once the user
  // has closed it.
  virtual void showTrayMissing(const std::string& caption, const std::string& text);

 private:
  // SIGINT and SIGTERM reach the GUI thread through a pipe and a watcher
  // thread, so that they are seen whatever loop the toolkit is in (an open
  // menu runs one of its own). A signal that comes once the shutdown has
  // begun ends the process at once, the keyboard mapping put back first.
  void watchSignals();
  void stopWatchingSignals();
  void onTerminationSignal(int signal);
  bool dialogsAvailable() const;
  bool start();
  // At most the tray wait for a host; false, having told the user, when
  // none came.
  bool awaitTrayHost();
  // Stops audio while the host is gone, shows the icon again and restarts
  // audio once it is back.
  void watchTrayHost();

 public:
 private:
  std::unique_ptr<TrayIcon> trayIcon_;
  std::unique_ptr<Dictation> dictation_;
  std::unique_ptr<RewriterLink> rewriter_;
  std::unique_ptr<SingleInstance> instance_;
  std::thread signalThread_;
  std::atomic<bool> shuttingDown_{false};
  wxTimer quitRetry_;  // repeats the quit while a toolkit loop of its own holds it up
  wxTimer trayHostWatch_;
  std::chrono::milliseconds trayWait_;
};

// Ends every dialog the toolkit shows modally, its own and GTK's native ones
// (message boxes), as if the user had closed them. GUI thread.
void closeToolkitDialogs();

// The exit status of a start-up that ended before the event loop (the
// toolkit returns -1 then, which a shell sees as 255): 0 when the usage was
// asked for, 1 for every failure.
int startupEndStatus();

// The taskbar hint's caption and text.
std::string taskbarHintCaption();
std::string taskbarHintText();

}  // namespace velquarin::app
