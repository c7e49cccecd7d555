/*
 * Checks that WarningLimiter passes a line, holds repeats of it back for sixty seconds of the time
 * handed to allow, and lets a different line through at once.
 */
#include "audio/warning_limiter.h"

#include <gtest/gtest.h>

namespace velquarin::audio {
namespace {

using namespace std::chrono_literals;

TEST(WarningLimiter, TheSameLineComesAtMostOnceAMinuteAndAnotherLineAtOnce) {
  WarningLimiter limiter;
  const auto t0 = std::chrono::steady_clock::time_point(1000s);
  struct Step {
    std::chrono::seconds at;
    const char* line;
    bool allowed;
  };
  // The pass at 62 s, two seconds after the last one, shows that the line at 61 s replaced the
  // held one; the repeat at 63 s is held back again.
  const Step steps[] = {
      {0s, "connect failed hr=6", true},   {1s, "connect failed hr=6", false}, {59s, "connect failed hr=6", false},
      {60s, "connect failed hr=6", true},  {61s, "no such source", true},      {62s, "connect failed hr=6", true},
      {63s, "connect failed hr=6", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    EXPECT_EQ(limiter.allow(step.line, t0 + step.at), step.allowed);
  }
}

}  // namespace
}  // namespace velquarin::audio
