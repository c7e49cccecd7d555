// What the application hands the Rewriter for each typed text.
#pragma once

#include <cstdint>
#include <string>

#include "injection/foreground_program.h"

namespace velquarin::injection {

struct RewriteRequest {
  std::string text;                  // the shaped text as typed, without prefix and suffix
  std::string language;              // as the engine reported it; may be empty
  std::string priorContext;          // typed earlier into the same window; may be empty
  std::string appName;               // the foreground program, when the user allows it
  WindowId window = kUnknownWindow;  // focused when the text was typed
  std::uint64_t sequence = 0;        // the typed counter right after the text
};

}  // namespace velquarin::injection
