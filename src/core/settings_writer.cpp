#include <algorithm>
#include <array>
#include <ostream>
#include <sstream>
#include <vector>

#include "core/codecs.h"
#include "core/key_protection.h"
#include "core/log.h"
#include "core/log_kind.h"
#include "core/private_files.h"
#include "core/settings_file.h"
#include "core/settings_file_internal.h"
#include "core/settings_format.h"

namespace velquarin::core {
namespace {

using stt::EngineKind;
using stt::EngineOptions;

constexpr std::string_view kChannel = "settings";
constexpr std::string_view kCommentGap = "   # ";

// The format has no escape for line feeds: each becomes a blank, as the
// dialogs do, so a value can never start a line. A carriage return stays (the
// reader ends lines at line feeds only); at a plain value's edge it is
// quoted like a blank.
std::string oneLine(std::string_view text) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

std::string flag(bool value) { return value ? "yes" : "no"; }
std::string_view toggle(bool value) { return value ? "on" : "off"; }

std::string wholeNumber(std::int64_t value) { return std::to_string(value); }


// Writes the key settings of one file: each key sealed, or the sealed value
// the last reading could not open carried over while the key is empty.
struct KeyWriter {
  KeyWriter(std::filesystem::path master, std::filesystem::path settings)
      : masterKeyFile(std::move(master)), settingsFile(std::move(settings)) {}

  std::filesystem::path masterKeyFile;
  std::filesystem::path settingsFile;  // empty: nothing is carried over
  bool failed = false;                 // a key could not be sealed
  std::string failure;                 // why, for the caller
  std::vector<std::string> resealed;   // settings whose carried value a new key replaces

  std::string value(std::string_view key, const std::string& settingName) {
    if (key.empty()) {
      const auto carried = settingsFile.empty() ? std::nullopt : unopenedKey(settingsFile, settingName);
      return carried ? plainValue(*carried) : std::string();
    }
    std::string why;
    if (auto sealed = protectKey(key, masterKeyFile, &why)) {
      resealed.push_back(settingName);
      return *sealed;
    }
    // Never in the clear: the caller leaves the old file as it is.
    failed = true;
    failure = "the API key " + settingName + " could not be protected: " + why;
    logWarn(kChannel, "api key not saved — it could not be protected", logField("setting", settingName),
            logField("msg", why));
    return {};
  }
};

struct Writer {
  std::ostream& out;

  void line(std::string_view text) { out << text << '\n'; }
  void empty() { out << '\n'; }
  void setting(std::string_view key, std::string_view value, std::string_view comment) {
    out << key << " = " << value << kCommentGap << comment << '\n';
  }
  void bare(std::string_view key, std::string_view value) { out << key << " = " << value << '\n'; }
};

// With the value off, a toggle's "#" stands this many characters after the
// engine id, so the comments of a block line up.
constexpr std::size_t kToggleCommentColumn = 25;

void writeBlock(std::ostream& out, EngineKind kind, const EngineOptions& options, KeyWriter& keys) {
  Writer w{out};
  const std::string id(stt::engineId(kind));
  w.empty();
  w.setting(id + ".model", plainValue(oneLine(options.model)),
            "what it decodes with — a model id, or the file name for a local engine");
  w.setting(id + ".language", plainValue(oneLine(options.language)),
            "a code like pt; empty = auto-detect, which each engine spells its own way");
  w.setting(id + ".prompt", plainValue(oneLine(options.prompt)),
            "names and jargon to bias towards, each mentioned once (never repeat one)");
  if (stt::isLocalEngine(kind)) {
    w.setting(id + ".gpuMode", wholeNumber(options.gpuMode),
              "0 = probe and fall back to CPU · 1 = force GPU · 2 = CPU only");
    return;
  }
  w.setting(id + ".apiKey", keys.value(options.apiKey, id + ".apiKey"),
            "your own key with this provider; empty = this engine is not configured");
  w.setting(id + ".endpoint", plainValue(oneLine(options.endpoint)),
            "only where the key does not say: Azure resource name, Speechmatics region");
  w.setting(id + ".temperature", shortestNumber(options.temperature),
            "OpenAI and Groq only; 0 = deterministic, which is what dictation wants");
  for (const EngineToggle& t : kEngineToggles) {
    const std::size_t blanks = kToggleCommentColumn - (t.name.size() + std::string_view(". = off").size());
    out << id << '.' << t.name << " = " << toggle(options.*t.field) << std::string(blanks, ' ') << "# "
        << t.comment << '\n';
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

std::string plainValue(std::string_view text) {
  return plainValueNeedsQuotes(text) ? quote(text) : std::string(text);
}

void writeEngineBlock(std::ostream& out, EngineKind kind, const EngineOptions& options,
                      const std::filesystem::path& masterKeyFile) {
  KeyWriter keys(masterKeyFile, {});
  writeBlock(out, kind, options, keys);
}

bool saveSettings(const std::filesystem::path& path, const Settings& s, const std::filesystem::path& masterKeyFile,
                  std::string* why) {
  std::ostringstream out;
  Writer w{out};
  KeyWriter keys(masterKeyFile, path);
  w.line("# Velquarin settings. Auto-saved whenever a dialog changes something,");
  w.line("# and rewritten in full — so a hand edit survives only until the");
  w.line("# next dialog. Every option Velquarin has is written here, whether it");
  w.line("# is on or off, with what it does beside it. Restart to apply a");
  w.line("# hand edit.");
  w.empty();
  w.setting("microphone", plainValue(oneLine(s.microphone)), "empty = whatever the sound server calls the default");
  w.setting("engine", plainValue(oneLine(s.engine)), "which engine block below is the active one");
  w.empty();

  const TextOutputSettings& t = s.textOutput;
  w.line("# --- What reaches the focused window ------------------------------");
  w.empty();
  w.line("# Typed verbatim before each utterance. Quoted, so a lone space counts.");
  w.bare("typedPrefix", quote(oneLine(t.typedPrefix)));
  w.line("# Typed verbatim after each utterance. A single space keeps two");
  w.line("# dictations from running together, which is what it is for.");
  w.bare("typedSuffix", quote(oneLine(t.typedSuffix)));
  w.setting("typedCase", plainValue(oneLine(t.typedCase)),
            "none | upper | lower — applied to the transcript, never the affixes");
  w.line("# Characters dropped from the transcript, one after another with no");
  w.line("# separator: a comma here removes commas. Never touches the affixes.");
  w.bare("typedRemove", quote(oneLine(t.typedRemove)));
  w.empty();

  w.line("# --- Logs ---------------------------------------------------------");
  w.line("#");
  w.line("# One folder per kind, one file per run. Each keeps for off | 1d | 7d | 1m,");
  w.line("# and anything past its keep-for is deleted the next time Velquarin starts.");
  w.empty();
  w.setting("logFolder", plainValue(oneLine(s.logs.folder)), "empty = Documents/Velquarin");
  for (std::size_t i = 0; i < kLogKindCount; ++i) {
    const auto kind = static_cast<LogKind>(i);
    w.setting("log." + std::string(logKindId(kind)), plainValue(oneLine(s.logs.keepFor[kind])),
              logKindDescription(kind));
  }

  const RewriteSettings& r = s.rewrite;
  w.empty();
  w.line("# --- Rewrite ------------------------------------------------------");
  w.line("#");
  w.line("# A model corrects each utterance after it is typed and Velquarin retypes");
  w.line("# it (ADR-0043). What you dictate is sent to OpenRouter on your own key,");
  w.line("# and nothing is sent while this is off.");
  w.empty();
  w.setting("rewrite.enabled", flag(r.enabled), "yes | no — off means nothing ever leaves the machine here");
  w.setting("rewrite.apiKey", keys.value(r.apiKey, "rewrite.apiKey"), "your own OpenRouter key");
  w.setting("rewrite.model", plainValue(oneLine(r.model)), "an OpenRouter id, e.g. google/gemini-3-flash");
  w.line("# What the model is told to do. Empty means the built-in instruction,");
  w.line("# not \"no instruction\" — an unguided model rewrites what you said.");
  w.bare("rewrite.instruction", quote(oneLine(r.instruction)));
  w.setting("rewrite.sendAppName", flag(r.sendAppName),
            "yes = also send the program's name, \"code\"; never its contents");

  const audio::VadSettings& v = s.vad;
  w.empty();
  w.line("# --- Speech detection, stage 1 ------------------------------------");
  w.line("#");
  w.line("# How the microphone is cut into spans of speech before any engine sees");
  w.line("# them (ADR-0044). These have no dialog (ADR-0054): the defaults were");
  w.line("# arrived at by listening, and a value out of range is clamped on load.");
  w.empty();
  w.setting("vad.speechThreshold", shortestNumber(v.speechThreshold),
            "0..1 — Silero's confidence a frame is speech; higher is stricter");
  w.setting("vad.preRollMs", wholeNumber(v.preRollMs),
            "ms of silence kept before speech starts, so the first sound survives");
  w.setting("vad.silenceMs", wholeNumber(v.silenceMs),
            "ms of quiet that ends a span; shorter cuts speech into finer pieces");
  w.setting("vad.minSpeechMs", wholeNumber(v.minSpeechMs),
            "a span holding less speech than this is dropped as a noise blip");
  w.setting("vad.maxSpanMs", wholeNumber(v.maxSpanMs),
            "speech that never pauses is split here, so no span is unbounded");

  const audio::PhrasingSettings& p = s.phrasing;
  w.empty();
  w.line("# --- Phrasing, stage 2 --------------------------------------------");
  w.line("#");
  w.line("# How stage 1's spans are joined into phrases before the engine sees");
  w.line("# them. Joining sends fewer, larger requests — cheaper, and punctuated");
  w.line("# across the pauses. No dialog either (ADR-0054).");
  w.empty();
  w.setting("phrasing.perSpan", flag(p.perSpan), "yes = one phrase per span, no joining at all");
  w.setting("phrasing.cutSilenceMs", wholeNumber(p.cutSilenceMs),
            "a pause at least this long ends a phrase; shorter pauses join");
  w.setting("phrasing.maxPhraseMs", wholeNumber(p.maxPhraseMs), "a phrase is cut here however few pauses it had");
  w.setting("phrasing.maxSpans", wholeNumber(p.maxSpans), "and cut here too, once it has joined this many spans");
  w.setting("phrasing.liveEndpointingMs", wholeNumber(p.liveEndpointingMs),
            "live engines only: how eagerly the provider cuts finals (ADR-0046)");

  w.empty();
  w.line("# --- Diagnostics --------------------------------------------------");
  w.empty();
  w.setting("debug.addIndex", flag(s.addIndex), "yes = prefix each sentence with (n) as it is typed, to count spans");

  w.empty();
  w.line("# --- The engines --------------------------------------------------");
  w.line("#");
  w.line("# One block per engine, named the way `engine =` names it, so switching");
  w.line("# engines never disturbs another one's key or language (ADR-0036). Only");
  w.line("# the keys an engine can act on are written: a local engine has no API");
  w.line("# key and no formatting toggles, a cloud engine has no GPU mode. The");
  w.line("# reader still accepts any of them for any engine, so a line added by");
  w.line("# hand is never lost.");
  w.line("#");
  w.line("# Every toggle takes on | off.");
  for (std::size_t i = 0; i < stt::kEngineCount; ++i) {
    const auto kind = static_cast<EngineKind>(i);
    writeBlock(out, kind, s.engines[kind], keys);
  }
  if (!out || keys.failed) {
    if (why != nullptr) *why = keys.failed ? keys.failure : "the settings text could not be made";
    return false;
  }
  if (!replaceFileAtomically(path, out.str(), why)) {
    return false;
  }
  for (const auto& setting : keys.resealed) forgetUnopenedKey(path, setting);
  return true;
}

bool saveSettings(const std::filesystem::path& path, const Settings& settings) {
  return saveSettings(path, settings, masterKeyPath());
}

}  // namespace velquarin::core
