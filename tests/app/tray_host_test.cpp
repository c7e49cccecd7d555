// The bounded wait for a notification-area host, and what the user is told
// when none comes.
#include "app/tray_host.h"
#include "app/velquarin_app.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/fake_clock.h"

namespace velquarin::app {
namespace {

using namespace std::chrono_literals;

// A host that appears once `appearsAfter` has passed on a clock that only
// the wait's sleeps move.
struct ScriptedWait {
  // Leaving the argument out means the host never appears, so every look reports it absent.
  explicit ScriptedWait(std::optional<std::chrono::milliseconds> appears = std::nullopt) : appearsAfter(appears) {}

  std::optional<std::chrono::milliseconds> appearsAfter;
  test::FakeClock clock;
  int looks = 0;

  // The fake clock is read in whole milliseconds, so this is the time the wait has slept so far.
  std::chrono::milliseconds elapsed() { return std::chrono::milliseconds(clock.nowMs()); }
  bool run(std::chrono::milliseconds limit) {
    // The wait is given the test's limit and a 250 ms poll interval, and it sleeps on the fake
    // clock passed here.
    return waitForTrayHost(TrayHostWait{[this] {
                                          ++looks;
                                          // Each call counts as one look, and it reports a host
                                          // only once the fake clock has reached the scripted
                                          // time.
                                          return appearsAfter && elapsed() >= *appearsAfter;
                                        },
                                        &clock, limit, 250ms});
  }
};

TEST(TrayHostWait, WaitsUntilAHostComesOrTheLimitHasPassed) {
  const struct {
    const char* name;
    std::optional<std::chrono::milliseconds> appearsAfter;
    bool found;
    std::chrono::milliseconds elapsed;
  } cases[] = {
      {"there at once", 0ms, true, 0ms},
      {"a panel a few seconds late", 5100ms, true, 5250ms},
      {"just before the limit", 29900ms, true, 30000ms},
      {"never", std::nullopt, false, 30000ms},
      {"right after the limit", 30001ms, false, 30000ms},
  };
  // Polls fall on multiples of 250 ms, so a host due at 5100 ms is first seen at 5250 ms. The wait
  // never sleeps past the limit: a host due at 30001 ms is missed, and the wait ends at 30000 ms.
  for (const auto& c : cases) {
    ScriptedWait wait{c.appearsAfter};
    EXPECT_EQ(wait.run(30000ms), c.found) << c.name;
    EXPECT_EQ(wait.elapsed(), c.elapsed) << c.name;
  }
  // Without a host it looks at the start, at every poll and at the limit.
  ScriptedWait never;
  never.run(1000ms);
  // With a 1000 ms limit the looks fall at 0, 250, 500, 750 and 1000 ms, which makes five.
  EXPECT_EQ(never.looks, 5);
}

TEST(TrayHostWait, TheWaitIsThirtySecondsUnlessATestSetsItsOwn) {
  const struct {
    const char* value;
    std::chrono::milliseconds wait;
  } cases[] = {
      {nullptr, 30000ms},  {"", 30000ms},   {"1500", 1500ms}, {"0", 0ms},        {"600000", 600000ms},
      {"600001", 30000ms}, {"-5", 30000ms}, {"2s", 30000ms},  {" 200", 30000ms},
  };
  // Only plain digits up to 600000 are accepted, and "0" counts. Anything unset, empty, too large,
  // signed, suffixed or padded falls back to 30000 ms.
  for (const auto& c : cases) EXPECT_EQ(trayHostWait(c.value), c.wait) << (c.value ? c.value : "(unset)");
}

TEST(TrayHostTexts, TheUserIsToldWhatIsMissingAndHowToGetIt) {
  const std::string text = trayMissingText(30000ms);
  for (const char* piece :
       {"within 30 seconds", "has not opened the microphone", "\"AppIndicator and KStatusNotifierItem Support\"",
        "gnome-shell-extension-appindicator", "stalonetray", "trayer", "start Velquarin again"}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  }
  // Limits that are not whole seconds are given in milliseconds.
  EXPECT_NE(trayMissingText(1500ms).find("within 1500 ms"), std::string::npos);
  const std::string reason = trayMissingReason(30000ms);
  EXPECT_EQ(reason.find('\n'), std::string::npos) << "one line on standard error";
  EXPECT_NE(reason.find("within 30 seconds"), std::string::npos);
  EXPECT_NE(reason.find("gnome-shell-extension-appindicator"), std::string::npos);

  // The first-run hint says what the program does without an icon.
  const std::string hint = taskbarHintText();
  EXPECT_EQ(hint.find("works either way"), std::string::npos);
  EXPECT_NE(hint.find("listens only while its icon shows"), std::string::npos);
  EXPECT_NE(hint.find("gnome-shell-extension-appindicator"), std::string::npos);
}

}  // namespace
}  // namespace velquarin::app
