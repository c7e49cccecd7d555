/*
 * Turns pipeline events into tray-icon states, each posted so that showTrayState runs on the GUI
 * thread whatever thread noted the event; only a result carries a confidence, and only it is
 * logged.
 */
#include "app/dictation_host.h"

#include "core/log.h"

namespace velquarin::app {

namespace {
constexpr std::string_view kChannel = "velquarinApp";
}

void noteHearing(DictationHost& host) {
  // The posted call holds the host by reference, so the host must outlive every call still waiting
  // in its queue.
  host.post([&host] { host.showTrayState(TrayState::hearing, -1); });
}

void noteProcessing(DictationHost& host) {
  host.post([&host] { host.showTrayState(TrayState::processing, -1); });
}

void noteResult(DictationHost& host, double confidence) {
  core::logInfo(kChannel, "icon: result", core::logField("confidence", confidence));
  host.post([&host, confidence] { host.showTrayState(TrayState::result, confidence); });
}

}  // namespace velquarin::app
