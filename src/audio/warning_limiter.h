// Keeps a warning that repeats from filling the log: a capture that retries
// every second without a sound server would otherwise write the same line
// once a second for as long as it runs. Pure logic; the caller gives the time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velquarin::audio {

class WarningLimiter {
 public:
  explicit WarningLimiter(std::chrono::steady_clock::duration spacing = std::chrono::minutes(1)) : spacing_(spacing) {}

  // Whether `line` may be logged at `now`: a line other than the last one
  // logged always may; the same one again only `spacing` after it was.
  bool allow(std::string_view line, std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::duration spacing_;
  std::string lastLine_;
  std::optional<std::chrono::steady_clock::time_point> lastLogged_;
};

}  // namespace velquarin::audio
