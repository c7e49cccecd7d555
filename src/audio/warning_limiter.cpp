/*
 * Remembers only the last line logged and when, so two alternating lines both pass every time.
 */
#include "audio/warning_limiter.h"

namespace velquarin::audio {

bool WarningLimiter::allow(std::string_view line, std::chrono::steady_clock::time_point now) {
  if (line == lastLine_ && lastLogged_ && now - *lastLogged_ < spacing_) return false;
  lastLine_ = std::string(line);
  lastLogged_ = now;
  return true;
}

}  // namespace velquarin::audio
