/*
 * Runs the notification-area icon on wxTaskBarIcon and reads everything it shows from the running
 * application object through TrayModel. setState records what dictation is doing. refresh redraws
 * the bitmap and tooltip from that state plus the model's mute, microphone and off-reason, and a
 * result reverts to idle on a one-shot timer. Clicks and menu events go to handleLeftClick and
 * handleMenuCommand, which call back into the model. The menu is rebuilt at each opening, and the
 * device list captured then is what microphone choices refer to.
 */
#include "app/tray_icon.h"

#include <wx/app.h>
#include <wx/msgdlg.h>

#include "app/tray_art.h"
#include "app/version.h"
#include "core/secret_redaction.h"
#include "core/text.h"
#include "stt/engine_catalog.h"

namespace velquarin::app {

namespace {

// The highest engine id actually used. The event table routes a wider range, and ids beyond this
// one fall through to no action.
constexpr int kEngineLast = engineFirst + static_cast<int>(stt::kEngineCount) - 1;
// How long a result colour stays before the icon returns to idle.
constexpr int kResultMs = 800;

wxString fromUtf8(const std::string& text) { return wxString::FromUTF8(text.data(), text.size()); }

}  // namespace

// Null when there is no application object, or when it does not implement TrayModel.
TrayModel* runningTrayModel() { return dynamic_cast<TrayModel*>(wxTheApp); }

bool isMuted() {
  const TrayModel* model = runningTrayModel();
  return model && model->isMuted();
}

// One status is chosen by priority: a missing microphone beats mute, mute beats an off reason, and
// the live-engine failure is shown only when none of these apply.
std::string trayTooltip(bool muted, bool micOk, const std::string& offReason, const std::string& liveFailure,
                        const std::string& settingsProblem) {
  const std::string name = std::string("Velquarin ") + kVersion + " \u2014 ";
  std::string text;
  if (!micOk) {
    text = name + "\u26a0 No microphone (reconnecting\u2026)";
  } else if (muted) {
    text = name + "Muted";
  } else if (!offReason.empty()) {
    text = name + "\u26a0 Dictation is off: " + offReason;
  } else if (liveFailure.empty()) {
    text = name + "Listening";
  } else {
    // Notification areas show about 127 characters of a tooltip line.
    std::u16string line = core::toWide(name + "Listening in batch \u2014 " + liveFailure);
    // The limit is counted in UTF-16 units. A 200-unit line keeps its first 126 units plus an
    // ellipsis, 127 in all.
    if (line.size() > 127) line = line.substr(0, 126) + u"\u2026";
    text = core::toUtf8(line);
  }
  if (settingsProblem.empty()) return text;
  return text + "\n\u26a0 Settings not saved: " + settingsProblem;
}

std::string aboutText() {
  static const char* const lines[] = {
      "",
      "A virtual keyboard powered by speech recognition.",
      "Speech is captured by PulseAudio, gated by Silero VAD,",
      "transcribed by the engine you chose \u2014 on this machine",
      "or by your own provider \u2014 and emitted as keystrokes",
      "via XTest.",
      "",
      "Acknowledgements:",
      "  \u2022 Whisper speech models (OpenAI)",
      "  \u2022 Silero VAD",
      "  \u2022 wxWidgets",
      "  \u2022 OpenBLAS",
      "  \u2022 libcurl, OpenSSL and Boost.Beast",
      "  \u2022 nlohmann/json and ICU",
  };
  std::string text = std::string("Velquarin ") + kVersion + '\n';
  for (const char* line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

wxBEGIN_EVENT_TABLE(TrayIcon, wxTaskBarIcon)
  EVT_TASKBAR_LEFT_DOWN(TrayIcon::onLeftDown)
  EVT_TIMER(TrayMenuId::resultTimer, TrayIcon::onResultTimer)
  EVT_MENU_RANGE(TrayMenuId::quit, TrayMenuId::taskbarHint, TrayIcon::onMenu)
  EVT_MENU_RANGE(TrayMenuId::engineFirst, TrayMenuId::engineFirst + 99, TrayIcon::onMenu)
  EVT_MENU_RANGE(TrayMenuId::microphoneDefault, TrayMenuId::microphoneLast, TrayIcon::onMenu)
wxEND_EVENT_TABLE()

TrayIcon::TrayIcon() : resultTimer_(this, TrayMenuId::resultTimer) {}

TrayIcon::~TrayIcon() {
  if (IsIconInstalled()) RemoveIcon();
  resultTimer_.Stop();
}

bool TrayIcon::install() {
  refresh();
  return IsIconInstalled();
}

void TrayIcon::setState(TrayState newState, double newConfidence) {
  // A result with a negative confidence has no colour to show, so it is treated as idle.
  if (newState == TrayState::result && newConfidence < 0) newState = TrayState::idle;
  // An unchanged state and confidence skip the redraw and leave a running result timer alone.
  if (newState == state_ && newConfidence == confidence_) return;
  state_ = newState;
  confidence_ = newConfidence;
  // Any new state cancels a pending revert, so a result that follows another gets its full 800 ms.
  resultTimer_.Stop();
  if (newState == TrayState::result) resultTimer_.StartOnce(kResultMs);
  refresh();
}

void TrayIcon::refresh() {
  ++refreshCount_;
  const TrayModel* model = runningTrayModel();
  const bool muted = isMuted();
  const bool micOk = model ? model->micOk() : true;
  const std::string offReason = model ? model->dictationOffReason() : std::string();
  // Colours appear only while dictation can run. Otherwise the black glyph is struck through,
  // because drawMicBitmap receives live as its active flag.
  const bool live = !muted && micOk && offReason.empty();
  if (state_ == TrayState::idle || !live) {
    bitmap_ = drawMicBitmap(kTrayIconSize, live, *wxBLACK);
  } else {
    const wxColour colour = state_ == TrayState::hearing      ? hearingColour()
                            : state_ == TrayState::processing ? processingColour()
                            : state_ == TrayState::result     ? levelColour(confidence_)
                                                              : neutralColour();
    bitmap_ = drawMicBitmap(kTrayIconSize, true, colour);
  }
  // The reasons supplied by the model pass through redactSecrets before they are shown or kept in
  // tooltip_.
  tooltip_ = core::redactSecrets(trayTooltip(muted, micOk, offReason, model ? model->liveFailure() : std::string(),
                                             model ? model->settingsProblem() : std::string()));
  wxIcon icon;
  icon.CopyFromBitmap(bitmap_);
  SetIcon(wxBitmapBundle(icon), fromUtf8(tooltip_));
}

// Rebuilt at each opening so the checks match the model's current state. openMenu_ lets
// dismissMenu reach the menu while it is shown.
wxMenu* TrayIcon::CreatePopupMenu() {
  const TrayModel* model = runningTrayModel();
  auto* menu = new wxMenu;
  menu->AppendCheckItem(TrayMenuId::mute, "&Mute")->Check(isMuted());
  menu->AppendSeparator();

  auto* engines = new wxMenu;
  // Without a model the menu still builds: whisper.cpp is checked, and devices are listed straight
  // from the audio layer.
  const stt::EngineKind current = model ? model->engineKind() : stt::EngineKind::whisperCpp;
  for (std::size_t k = 0; k < stt::kEngineCount; ++k) {
    const auto kind = static_cast<stt::EngineKind>(k);
    const std::string label = stt::describeEngine(kind).menuLabel + "...";
    engines->AppendCheckItem(TrayMenuId::engineFirst + static_cast<int>(k), fromUtf8(label))->Check(kind == current);
  }
  menu->AppendSubMenu(engines, "&Engine");

  auto* microphones = new wxMenu;
  devices_ = model ? model->inputDevices() : audio::listInputDevices();
  const std::string chosen = model ? model->microphone() : std::string();
  microphones->AppendCheckItem(TrayMenuId::microphoneDefault, "&Default (system)")->Check(chosen.empty());
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    const int id = TrayMenuId::microphoneFirst + static_cast<int>(i);
    // Ids 6301 to 6399 allow at most 99 devices. Any further devices are left off the menu.
    if (id > TrayMenuId::microphoneLast) break;
    microphones->AppendCheckItem(id, fromUtf8(devices_[i].name))->Check(!chosen.empty() && chosen == devices_[i].id);
  }
  menu->AppendSubMenu(microphones, "Microp&hone");
  menu->AppendSeparator();

  menu->Append(TrayMenuId::textOutput, "Te&xt output...");
  menu->Append(TrayMenuId::logs, "&Logs...");
  menu->AppendSeparator();
  menu->AppendCheckItem(TrayMenuId::autostart, "Start at &login")->Check(model && model->autostartEnabled());
  menu->Append(TrayMenuId::taskbarHint, "Show &icon in the notification area...");
  menu->AppendSeparator();
  menu->Append(TrayMenuId::about, "&About");
  menu->AppendSeparator();
  menu->Append(TrayMenuId::quit, "&Quit");
  openMenu_ = menu;
  return menu;
}

void TrayIcon::dismissMenu() {
  if (wxMenu* menu = openMenu_.get()) popDownMenu(*menu);
}

void TrayIcon::onLeftDown(wxTaskBarIconEvent&) { handleLeftClick(); }

void TrayIcon::handleLeftClick() {
  // GTK reports a click on the icon as a press only, with no release: the
  // press itself toggles mute, and the menu is on the right button.
  if (TrayModel* model = runningTrayModel()) model->setMuted(!model->isMuted());
}

// Fires kResultMs after a result is shown and returns the icon to the initial idle state with no
// confidence.
void TrayIcon::onResultTimer(wxTimerEvent&) {
  state_ = TrayState::idle;
  confidence_ = -1;
  refresh();
}

void TrayIcon::onMenu(wxCommandEvent& event) { handleMenuCommand(event.GetId(), event.IsChecked()); }

void TrayIcon::handleMenuCommand(int id, bool checked) {
  // Quit needs no model. It removes the icon and ends the main loop.
  if (id == TrayMenuId::quit) {
    RemoveIcon();
    if (wxTheApp) wxTheApp->ExitMainLoop();
    return;
  }
  TrayModel* model = runningTrayModel();
  if (!model) return;
  switch (id) {
    case TrayMenuId::taskbarHint: model->showTaskbarHint(); return;
    case TrayMenuId::mute: model->setMuted(checked); return;
    case TrayMenuId::logs: model->editLogs(); return;
    case TrayMenuId::about: wxMessageBox(fromUtf8(aboutText()), "About Velquarin", wxOK | wxICON_INFORMATION); return;
    case TrayMenuId::autostart: model->toggleAutostart(checked); return;
    case TrayMenuId::textOutput: model->editTextOutput(); return;
    default: break;
  }
  // Engine ids map back by offset: for example, id 6102 chooses EngineKind 2.
  if (id >= TrayMenuId::engineFirst && id <= kEngineLast) {
    model->chooseEngine(static_cast<stt::EngineKind>(id - TrayMenuId::engineFirst));
  } else if (id == TrayMenuId::microphoneDefault) {
    model->chooseMicrophone({});
  } else if (id >= TrayMenuId::microphoneFirst && id <= TrayMenuId::microphoneLast) {
    const std::size_t index = static_cast<std::size_t>(id - TrayMenuId::microphoneFirst);
    // The index points into devices_ as listed when this menu was built, not into a fresh listing.
    // Indexes past its end are ignored.
    if (index < devices_.size()) model->chooseMicrophone(devices_[index].id);
  }
}

}  // namespace velquarin::app
