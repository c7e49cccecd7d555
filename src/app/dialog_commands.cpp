// The tray commands that open a settings dialog and apply what the user
// confirmed to the running dictation.
#include "app/dictation.h"

#include "core/log.h"
#include "core/log_store.h"

namespace velquarin::app {
namespace {

constexpr std::string_view kChannel = "velquarinApp";

}  // namespace

void Dictation::chooseEngine(stt::EngineKind kind, const EngineDialogRunner& runDialog) {
  // The dialog edits a copy, so a cancelled dialog leaves the settings as they were.
  stt::EngineOptions options = settings_.engines[kind];
  const std::string was = options.model;
  if (runDialog && runDialog(kind, options)) {
    const std::string engine(stt::engineId(kind));
    core::logInfo(kChannel, "engine dialog confirmed", core::logField("engine", engine), core::logField("was", was),
                  core::logField("now", options.model));
    // This is the engine to return to when the new one cannot be created.
    const stt::EngineKind saved = engineKind_;
    // The workers read the engine and its options; both change only while
    // none runs.
    stopAudio();
    settings_.engines[kind] = options;
    engineKind_ = kind;
    // When the new engine fails, the previous kind is created again, so the workers do not restart
    // without an engine.
    if (!createEngine()) {
      core::logWarn(kChannel, "engine change failed; reverting", core::logField("from", engine),
                    core::logField("to", std::string(stt::engineId(saved))));
      engineKind_ = saved;
      createEngine();
    }
    // While muted, or while no icon shows, the change waits for audio to
    // start again.
    if (audioWanted()) startAudio();
    writeSettingsFile();
  }
  // The tray is refreshed whether or not the dialog was confirmed.
  host_.refreshTray();
}

void Dictation::editTextOutput(const TextOutputDialogRunner& runDialog,
                               const std::function<void(const core::RewriteSettings&)>& rewriteChanged) {
  // The dialog opens on what the desk applies now, and settings_ is made to match after
  // confirmation.
  core::TextOutputSettings textOutput = desk_.textOutput();
  core::RewriteSettings rewrite = desk_.rewriteSettings();
  if (!runDialog || !runDialog(textOutput, rewrite)) return;
  desk_.setTextOutput(textOutput);
  desk_.setRewriteSettings(rewrite);
  settings_.textOutput = textOutput;
  settings_.rewrite = rewrite;
  if (rewriteChanged) rewriteChanged(rewrite);
  core::logInfo(kChannel, "rewrite changed", core::logField("on", core::yesNo(rewrite.enabled)),
                core::logField("model", rewrite.model), core::logField("appName", core::yesNo(rewrite.sendAppName)));
  core::logInfo(kChannel, "text output changed", core::logField("prefixChars", textOutput.typedPrefix.size()),
                core::logField("suffixChars", textOutput.typedSuffix.size()),
                core::logField("case", textOutput.typedCase),
                core::logField("removeChars", textOutput.typedRemove.size()));
  writeSettingsFile();
}

void Dictation::editLogs(const LogsDialogRunner& runDialog) {
  core::LogSettings logs = settings_.logs;
  // The root is read before the store is replaced, so the new folder can be compared with the one
  // in use.
  const std::filesystem::path current = diagnostics_.root();
  if (!runDialog || !runDialog(logs, current, core::fileStamp(runStart_))) return;
  settings_.logs = logs;
  writeSettingsFile();
  const std::filesystem::path root = core::logRoot(logs.folder);
  // Going from one folder to another gives true, and the log says the folder applies next run;
  // with no open store, current is empty and nothing counts as moved.
  const bool moved = !current.empty() && core::normalizeFolder(root) != core::normalizeFolder(current);
  diagnostics_.replaceStore(logs, runStart_);
  core::logInfo(kChannel, "logs changed", core::logField("folder", root.string()),
                core::logField("appliesNextRun", moved ? "folder" : "no"));
  for (std::size_t k = 0; k < core::kLogKindCount; ++k) {
    const auto kind = static_cast<core::LogKind>(k);
    core::logInfo(kChannel, "log kind", core::logField("kind", std::string(core::logKindId(kind))),
                  core::logField("keep", logs.keepFor[kind]));
  }
  // The header is written only when the new store's metrics file does not exist yet.
  diagnostics_.writeMetricsHeader();
}

}  // namespace velquarin::app
