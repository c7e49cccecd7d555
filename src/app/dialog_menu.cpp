/*
 * Each function passes the matching modal dialog to its Dictation command as a lambda, so
 * Dictation itself holds no dialog code, and the dialog's boolean return is what the command takes
 * as confirmation.
 */
#include "app/dialog_menu.h"

#include "app/dialogs/engine_dialog.h"
#include "app/dialogs/logs_dialog.h"
#include "app/dialogs/text_output_dialog.h"

namespace velquarin::app {

void chooseEngineInDialog(Dictation& dictation, stt::EngineKind kind) {
  dictation.chooseEngine(
      kind, [](stt::EngineKind edited, stt::EngineOptions& options) { return runEngineDialog(edited, options); });
}

void editTextOutputInDialog(Dictation& dictation, RewriterLink* rewriter) {
  dictation.editTextOutput([](core::TextOutputSettings& textOutput,
                              core::RewriteSettings& rewrite) { return runTextOutputDialog(textOutput, rewrite); },
                           [rewriter](const core::RewriteSettings& rewrite) {
                             // With no rewriter, the confirmed settings still reach the desk and
                             // the settings file; only this hand-off is skipped.
                             if (rewriter) rewriter->configure(rewrite);
                           });
}

void editLogsInDialog(Dictation& dictation) {
  dictation.editLogs([](core::LogSettings& logs, const std::filesystem::path& root, const std::string& stamp) {
    return runLogsDialog(logs, root, stamp);
  });
}

}  // namespace velquarin::app
