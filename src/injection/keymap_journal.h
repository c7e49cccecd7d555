// The record of the keycodes the injector has rebound, kept in a file of the
// display while the bindings are in place. A run that is killed mid-sentence
// leaves it behind, and the next run (or the exit path of this one) puts the
// keyboard mapping back from it. The format and the choice of what to
// restore are pure logic; the file and X calls sit in the injector.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "injection/key_plan.h"

namespace velquarin::injection {

struct JournalEntry {
  int keycode = 0;
  // The keycode's row of keysyms before it was rebound, as the core
  // protocol gave it.
  std::vector<KeySymbol> original;

  bool operator==(const JournalEntry&) const = default;
};

std::string formatKeymapJournal(const std::vector<JournalEntry>& entries);
// Lines that do not parse are skipped: a half-written file restores what it can.
std::vector<JournalEntry> parseKeymapJournal(std::string_view text);

// Whether a keycode whose row is now `current` still holds a temporary
// binding of the injector and should get `original` back: the row differs
// from the original and holds one keysym only (on one or more levels), as
// the injector binds it. Anything else is a mapping the user has made since,
// and is left alone.
bool holdsTemporaryBinding(const std::vector<KeySymbol>& current, const std::vector<KeySymbol>& original);

// Writes the journal through a temporary file and a rename, so that a kill
// during the write leaves the old journal or the new one, never half of one.
bool writeKeymapJournal(const std::filesystem::path& path, const std::vector<JournalEntry>& entries);
// Empty when there is no journal, and when it is refused (a named pipe, a
// device, a file far larger than a journal), with the reason in `why`.
std::vector<JournalEntry> readKeymapJournal(const std::filesystem::path& path, std::string* why = nullptr);
void removeKeymapJournal(const std::filesystem::path& path);

}  // namespace velquarin::injection
