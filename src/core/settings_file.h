// "settings.txt": the self-documenting settings file. saveSettings rewrites
// it whole (atomically) from a Settings record; loadSettings reads it back,
// accepting hand-written variations and the keys of older versions.
#pragma once

#include <filesystem>
#include <string>

#include "core/settings.h"

namespace velquarin::core {

// Writes every setting with its comment. Keys are sealed under the master key
// in `masterKeyFile` (key_protection.h); an empty key whose sealed value did
// not open when the record was read is written back as it stood
// (Settings::unopenedKeys). A key that cannot be sealed is never written in
// the clear: one WARN names the setting and the old file stays as it was. The
// old file is replaced only when the new one is complete (through a symbolic
// link, at its target). True when it was; otherwise `why` (when given) tells
// the user what failed, with the system's reason ("No space left on device").
bool saveSettings(const std::filesystem::path& path, const Settings& settings,
                  const std::filesystem::path& masterKeyFile, std::string* why = nullptr);
// Under masterKeyPath().
bool saveSettings(const std::filesystem::path& path, const Settings& settings);

// The defaults, overridden by each line of the file, then migrated. A missing
// or unreadable file gives the defaults; a file that holds something but no
// setting is first kept as "<name>.bad". Temporary files an interrupted save
// left are removed. Never throws: an error (no home folder) is logged and
// gives the defaults.
Settings loadSettings(const std::filesystem::path& path, const std::filesystem::path& masterKeyFile);
// Opening sealed keys under masterKeyPath().
Settings loadSettings(const std::filesystem::path& path);

}  // namespace velquarin::core
