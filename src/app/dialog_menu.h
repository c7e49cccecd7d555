// The tray's three dialog commands as the program runs them: the real
// settings dialogs, modal and without a parent, on the running dictation.
#pragma once

#include "app/dictation.h"
#include "app/rewriter_link.h"

namespace velquarin::app {

void chooseEngineInDialog(Dictation& dictation, stt::EngineKind kind);
// `rewriter` (may be null) takes the confirmed rewrite settings.
void editTextOutputInDialog(Dictation& dictation, RewriterLink* rewriter);
void editLogsInDialog(Dictation& dictation);

}  // namespace velquarin::app
