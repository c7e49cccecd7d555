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
  EXPECT_EQ(backoff.afterLoss(milliseconds(60000), true).count(), 0);
  EXPECT_EQ(failedAttempts(backoff, 8), (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST(ReconnectBackoff, TheNextOutageOfAConnectionThatHeldStartsAgainAtOneSecond) {
  ReconnectBackoff backoff;
  backoff.afterLoss(milliseconds(60000), true);
  failedAttempts(backoff, 4);
  EXPECT_EQ(backoff.afterLoss(milliseconds(10000), true).count(), 0);
  EXPECT_EQ(backoff.afterFailedAttempt().count(), 1000);
}

TEST(ReconnectBackoff, TheFirstLossIsTriedAtOnceHoweverShortTheConnectionLived) {
  // The connection the session opened with, cut mid-utterance: no attempt
  // has failed yet, so nothing waits.
  for (const long lived : {0L, 2900L, 9999L, 60000L}) {
    SCOPED_TRACE(lived);
    ReconnectBackoff backoff;
    EXPECT_EQ(backoff.afterLoss(milliseconds(lived), false).count(), 0);
    EXPECT_EQ(backoff.afterFailedAttempt().count(), 1000);
  }
  // A provider that accepts and hangs up every time: at once, then the
  // reconnections' quick deaths wait 1, 2, 4 s.
  ReconnectBackoff hangingUp;
  std::vector<long> waits{hangingUp.afterLoss(milliseconds(20), false).count()};
  for (int i = 0; i < 3; ++i) waits.push_back(hangingUp.afterLoss(milliseconds(20), true).count());
  EXPECT_EQ(waits, (std::vector<long>{0, 1000, 2000, 4000}));
}

TEST(ReconnectBackoff, AConnectionThatDiesWithinTenSecondsCountsAsAFailedAttempt) {
  ReconnectBackoff backoff;
  // A provider that accepts the upgrade and hangs up at once, over and over.
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i) waits.push_back(backoff.afterLoss(milliseconds(30), true).count());
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));

  // Failed connects and quick deaths share one schedule.
  ReconnectBackoff mixed;
  EXPECT_EQ(mixed.afterLoss(milliseconds(20000), true).count(), 0);
  EXPECT_EQ(mixed.afterFailedAttempt().count(), 1000);
  EXPECT_EQ(mixed.afterLoss(milliseconds(9999), true).count(), 2000);
  EXPECT_EQ(mixed.afterFailedAttempt().count(), 4000);
}

}  // namespace
}  // namespace velquarin::stt
