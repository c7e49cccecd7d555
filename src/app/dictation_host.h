// What the dictation's parts need from the program around them: a way onto
// the GUI thread and the tray icon. VelquarinApp is the real host; tests
// give one whose GUI thread is the test itself.
#pragma once

#include <functional>

#include "app/tray_state.h"

namespace velquarin::app {

class DictationHost {
 public:
  virtual ~DictationHost() = default;
  // Runs `call` later on the GUI thread; calls run in the order posted.
  virtual void post(std::function<void()> call) = 0;
  // GUI thread only. Both do nothing while there is no tray icon.
  virtual void showTrayState(TrayState state, double confidence) = 0;
  virtual void refreshTray() = 0;
};

// The tray edges, posted to the GUI thread from any thread.
void noteHearing(DictationHost& host);
void noteProcessing(DictationHost& host);
// Also logs "icon: result" with the confidence (-1: none).
void noteResult(DictationHost& host, double confidence);

}  // namespace velquarin::app
