#include "app/velquarin_app.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <wx/log.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>

#include "app/dialog_menu.h"
#include "app/tray_host.h"
#include "app/version.h"
#include "core/log.h"
#include "core/secret_redaction.h"
#include "core/user_folders.h"
#include "injection/injector.h"

namespace velquarin::app {

namespace {

constexpr std::string_view kChannel = "velquarinApp";

wxString fromUtf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

int signalPipe[2] = {-1, -1};

bool usageAsked = false;

extern "C" void onSignal(int signal) {
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t written = write(signalPipe[1], &number, 1);
}

}  // namespace

std::string taskbarHintCaption() { return "Show Velquarin in the notification area"; }

std::string taskbarHintText() {
  return "Velquarin has no window: it lives as an icon in the notification area (the system tray).\n"
         "\n"
         "The icon shows only while your desktop runs a notification-area host:\n"
         "\n" +
         trayHostHelp() +
         "\n"
         "Velquarin listens only while its icon shows: when the notification area goes away, it stops "
         "listening until one is back. You can reopen this from the tray menu.";
}

VelquarinApp::VelquarinApp()
    : quitRetry_(this), trayHostWatch_(this), trayWait_(trayHostWait(std::getenv("VELQUARIN_TRAY_WAIT_MS"))) {
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { quit(); }, quitRetry_.GetId());
  Bind(
      wxEVT_TIMER, [this](wxTimerEvent&) { watchTrayHost(); }, trayHostWatch_.GetId());
}

VelquarinApp::~VelquarinApp() {
  trayHostWatch_.Stop();
  stopWatchingSignals();
  // Dictation first (it stops audio and frees its parts), the icon last; both
  // may be missing when start-up ended early.
  if (dictation_) dictation_->stopAudio();
  rewriter_.reset();
  dictation_.reset();
  trayIcon_.reset();
}

int startupEndStatus() { return usageAsked ? 0 : 1; }

bool VelquarinApp::OnCmdLineHelp(wxCmdLineParser& parser) {
  usageAsked = true;
  return wxApp::OnCmdLineHelp(parser);
}

bool VelquarinApp::OnInit() {
  if (!wxApp::OnInit()) return false;
  // Before anything is read or written: a second copy changes nothing.
  try {
    instance_ = SingleInstance::acquire();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velquarin: %s\n", e.what());
    return false;
  }
  // A failure here (a settings or first-run file that cannot be read) ends
  // the program with its reason rather than through the toolkit's handler.
  try {
    return start();
  } catch (const std::exception& e) {
    // Errors are copied to standard error from the start-up's first line on.
    core::logError(kChannel, "start-up failed", core::logField("msg", e.what()));
    return false;
  }
}

bool VelquarinApp::start() {
#ifdef NDEBUG
  wxDisableAsserts();
#endif
  wxLog::SetLogLevel(wxLOG_Info);
  core::copyWarningsToStderr(true);
  dictation_ = std::make_unique<Dictation>(*this, DictationSeams::system());
  dictation_->initLogStore();
  core::logInfo(kChannel, "starting", core::logField("version", kVersion));
  const bool firstRun = dictation_->handleFirstRun();

  // Nothing that listens or types exists before the icon shows.
  if (!awaitTrayHost()) return false;
  if (!installTrayIcon()) {
    core::logError(kChannel, "tray install failed");
    trayIcon_.reset();
    return false;
  }

  // Watched from here on, before anything that types or binds keys: a SIGTERM
  // in the rest of the start-up then ends the program as cleanly as later.
  watchSignals();
  dictation_->setInjector(makeSystemInjector());
  dictation_->typingDesk().setUserInputMonitor(makeSystemUserInputMonitor());
  rewriter_ = connectRewriter(dictation_->typingDesk());
  dictation_->takeDeviceAndEngineFromSettings();
  dictation_->createEngine();
  dictation_->makePipeline();
  dictation_->startAudio();
  dictation_->writeSettingsFile();
  SetExitOnFrameDelete(false);
  trayHostWatch_.Start(static_cast<int>(kTrayHostWatch.count()));

  if (firstRun) CallAfter([this] { showTaskbarHint(); });
  return true;
}

int VelquarinApp::OnExit() {
  shuttingDown_ = true;
  quitRetry_.Stop();
  trayHostWatch_.Stop();
  if (dictation_) dictation_->stopAudio();
  rewriter_.reset();  // joins its thread; a correction in flight was dropped by the stop
  if (dictation_) dictation_->shutdownComponents();
  // Signals stay watched until nothing can type any more.
  stopWatchingSignals();
  trayIcon_.reset();
  if (dictation_) dictation_->closeLogStore();
  return wxApp::OnExit();
}

bool VelquarinApp::awaitTrayHost() {
  if (trayHostPresent()) return true;
  core::logWarn(kChannel, "no notification-area host yet \u2014 waiting for one",
                core::logField("limitMs", trayWait_.count()));
  core::Clock& clock = core::steadyClock();
  const auto began = clock.now();
  const bool found =
      waitForTrayHost(TrayHostWait{[this] { return trayHostPresent(); }, &clock, trayWait_, kTrayHostPoll});
  if (found) {
    core::logInfo(kChannel, "notification-area host found",
                  core::logField("waitedMs", core::elapsedMs(began, clock.now())));
    return true;
  }
  core::logError(kChannel, "tray install failed", core::logField("msg", trayMissingReason(trayWait_)));
  showTrayMissing(trayMissingCaption(), trayMissingText(trayWait_));
  return false;
}

bool VelquarinApp::installTrayIcon() {
  trayIcon_ = std::make_unique<TrayIcon>();
  return trayIcon_->install();
}

bool VelquarinApp::trayHostPresent() const { return wxTaskBarIcon::IsAvailable(); }

void VelquarinApp::showTrayMissing(const std::string& caption, const std::string& text) {
  wxMessageBox(fromUtf8(text), fromUtf8(caption), wxOK | wxICON_ERROR);
}

void VelquarinApp::watchTrayHost() {
  // Once the shutdown has begun nothing may start audio again.
  if (shuttingDown_ || !dictation_ || !trayIcon_) return;
  const bool present = trayHostPresent();
  if (present == dictation_->iconShown()) return;
  dictation_->setIconShown(present);
  // The toolkit docks the icon in a new host by itself; it shows the state
  // of now.
  if (present) trayIcon_->refresh();
}

void VelquarinApp::watchSignals() {
  if (pipe2(signalPipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signalThread_ = std::thread([this] {
    unsigned char number = 0;
    while (read(signalPipe[0], &number, 1) == 1 && number != 0) {
      const int signal = number;
      if (shuttingDown_.exchange(true)) {
        core::logWarn(kChannel, "signal during shutdown \u2014 exiting at once", core::logField("signal", signal));
        injection::restoreKeyboardMappingForExit();
        _exit(128 + signal);
      }
      CallAfter([this, signal] { onTerminationSignal(signal); });
    }
  });
}

void VelquarinApp::stopWatchingSignals() {
  if (!signalThread_.joinable()) return;
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  const unsigned char stop = 0;
  [[maybe_unused]] const ssize_t written = write(signalPipe[1], &stop, 1);
  signalThread_.join();
  close(signalPipe[0]);
  close(signalPipe[1]);
  signalPipe[0] = signalPipe[1] = -1;
}

void VelquarinApp::onTerminationSignal(int signal) {
  core::logInfo(kChannel, "signal received \u2014 shutting down", core::logField("signal", signal));
  // Dictation stops at once, whatever the toolkit is still busy with.
  if (dictation_) dictation_->stopAudio();
  quit();
  quitRetry_.Start(500);
}

void VelquarinApp::quit() {
  if (trayIcon_) {
    trayIcon_->dismissMenu();
    trayIcon_->RemoveIcon();
  }
  // A modal dialog runs a loop of its own, which the exit below does not end.
  for (wxWindow* window : wxTopLevelWindows) {
    if (auto* dialog = dynamic_cast<wxDialog*>(window); dialog && dialog->IsModal()) dialog->EndModal(wxID_CANCEL);
  }
  closeToolkitDialogs();
  ExitMainLoop();
}

void VelquarinApp::post(std::function<void()> call) { CallAfter(std::move(call)); }

void VelquarinApp::showTrayState(TrayState state, double confidence) {
  if (trayIcon_) trayIcon_->setState(state, confidence);
}

void VelquarinApp::refreshTray() {
  if (trayIcon_) trayIcon_->refresh();
}

bool VelquarinApp::isMuted() const { return dictation_ && dictation_->muted(); }
bool VelquarinApp::micOk() const { return !dictation_ || dictation_->micOk(); }
stt::EngineKind VelquarinApp::engineKind() const {
  return dictation_ ? dictation_->engineKind() : stt::EngineKind::whisperCpp;
}
std::string VelquarinApp::microphone() const { return dictation_ ? dictation_->microphone() : std::string(); }
bool VelquarinApp::autostartEnabled() const { return core::isAutostartEnabled(); }
std::vector<audio::InputDevice> VelquarinApp::inputDevices() const { return audio::listInputDevices(); }
std::string VelquarinApp::dictationOffReason() const { return dictation_ ? dictation_->offReason() : std::string(); }
std::string VelquarinApp::settingsProblem() const { return dictation_ ? dictation_->settingsProblem() : std::string(); }
std::string VelquarinApp::liveFailure() const { return dictation_ ? dictation_->liveFailure() : std::string(); }

void VelquarinApp::setMuted(bool on) {
  if (dictation_) dictation_->setMuted(on);
}
void VelquarinApp::chooseMicrophone(const std::string& id) {
  if (dictation_) dictation_->chooseMicrophone(id);
}
// The dialog commands come from the tray menu: without an icon the start-up
// ended early and there is nothing to apply a dialog's choice to.
bool VelquarinApp::dialogsAvailable() const { return dictation_ && trayIcon_; }

void VelquarinApp::chooseEngine(stt::EngineKind kind) {
  if (!dialogsAvailable()) return refreshTray();
  chooseEngineInDialog(*dictation_, kind);
}
void VelquarinApp::toggleAutostart(bool on) {
  if (dictation_) dictation_->toggleAutostart(on);
}
void VelquarinApp::editTextOutput() {
  if (dialogsAvailable()) editTextOutputInDialog(*dictation_, rewriter_.get());
}

void VelquarinApp::editLogs() {
  if (dialogsAvailable()) editLogsInDialog(*dictation_);
}

void VelquarinApp::showTaskbarHint() {
  wxMessageBox(fromUtf8(taskbarHintText()), fromUtf8(taskbarHintCaption()), wxOK | wxICON_INFORMATION);
}

}  // namespace velquarin::app
