#include "stt/reconnect_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace velquarin::stt {
namespace {

using std::chrono::milliseconds;

std::vector<long> failedAttempts(ReconnectBackoff& backoff, int count) {
  std::vector<long> waits;
  for (int i = 0; i < count; ++i) waits.push_back(backoff.afterFailedAttempt().count());
  return waits;
}

TEST(ReconnectBackoff, AConnectionThatHeldIsRetriedAtOnceThenEverMoreSlowly) {
  ReconnectBackoff backoff;
  EXPECT_EQ(backoff.afterLoss(milliseconds(60000)).count(), 0);
  EXPECT_EQ(failedAttempts(backoff, 8), (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST(ReconnectBackoff, TheNextOutageOfAConnectionThatHeldStartsAgainAtOneSecond) {
  ReconnectBackoff backoff;
  backoff.afterLoss(milliseconds(60000));
  failedAttempts(backoff, 4);
  EXPECT_EQ(backoff.afterLoss(milliseconds(10000)).count(), 0);
  EXPECT_EQ(backoff.afterFailedAttempt().count(), 1000);
}

TEST(ReconnectBackoff, AConnectionThatDiesWithinTenSecondsCountsAsAFailedAttempt) {
  ReconnectBackoff backoff;
  // A provider that accepts the upgrade and hangs up at once, over and over.
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(backoff.afterLoss(milliseconds(30)).count());
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));

  // Failed connects and quick deaths share one schedule.
  ReconnectBackoff mixed;
  EXPECT_EQ(mixed.afterLoss(milliseconds(20000)).count(), 0);
  EXPECT_EQ(mixed.afterFailedAttempt().count(), 1000);
  EXPECT_EQ(mixed.afterLoss(milliseconds(9999)).count(), 2000);
  EXPECT_EQ(mixed.afterFailedAttempt().count(), 4000);
}

}  // namespace
}  // namespace velquarin::stt
