/*
 * Tests AudioQueue's timing and overflow rules on two item shapes, one plain and one with span
 * markers. Durations come from sample counts at 16 samples per millisecond. Each push drops the
 * oldest audio while the total is over the cap, adding what it drops to a counter that
 * takeDroppedMs reads and zeroes. Marker chunks keep their place and lose only their samples.
 */
#include "app/audio_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace velquarin::app {
namespace {

struct Item {
  std::vector<float> samples;
  int tag = 0;
};

struct Chunk {
  std::vector<float> samples;
  bool spanStart = false;
  bool spanEnd = false;
  int tag = 0;
};

// 16 samples per millisecond, so ofMs(32) is 512 samples.
std::vector<float> ofMs(std::int64_t ms) { return std::vector<float>(static_cast<std::size_t>(ms * 16), 0.25f); }

TEST(AudioQueue, DurationsAreWholeMillisecondsOfSixteenKilohertz) {
  // Whole milliseconds, rounded down: 512 / 16 = 32, and 100 / 16 = 6.25 gives 6.
  EXPECT_EQ(AudioQueue<Item>::durationMs(Item{std::vector<float>(512)}), 32);
  EXPECT_EQ(AudioQueue<Item>::durationMs(Item{std::vector<float>(100)}), 6);
  EXPECT_EQ(AudioQueue<Item>::durationMs(Item{}), 0);
}

TEST(AudioQueue, OverflowDropsTheOldestUntilUnderTheCapAndCountsWhatWent) {
  AudioQueue<Item> queue;
  // 59990 ms stays under the default cap, and the next 32 ms goes over it, so only item 0 is
  // dropped.
  for (int i = 0; i < 5; ++i) queue.push(Item{ofMs(11998), i});  // 59990 ms
  EXPECT_EQ(queue.queuedMs(), 59990);
  queue.push(Item{ofMs(32), 99});
  EXPECT_EQ(queue.queuedMs(), 59990 - 11998 + 32);
  EXPECT_EQ(queue.takeDroppedMs(), 11998);
  EXPECT_EQ(queue.takeDroppedMs(), 0);  // taking zeroes it
  EXPECT_EQ(queue.pop(0)->tag, 1);
}

// The push that puts the queue over the cap does not drop the item it just added, even when that
// item is the only one.
TEST(AudioQueue, ALoneItemOverTheCapStaysUntilTheNextPush) {
  AudioQueue<Item> queue;
  queue.push(Item{ofMs(61000), 1});
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.takeDroppedMs(), 0);
  queue.push(Item{ofMs(32), 2});
  EXPECT_EQ(queue.takeDroppedMs(), 61000);
  EXPECT_EQ(queue.pop(0)->tag, 2);
}

// With a cap of 1000, each 600 ms push makes 1200 ms and drops the oldest 600 ms item.
TEST(AudioQueue, TwoOverflowsBetweenStepsAreReportedAsOneSum) {
  AudioQueue<Item> queue(1000);
  queue.push(Item{ofMs(600), 1});
  queue.push(Item{ofMs(600), 2});  // drops 1
  queue.push(Item{ofMs(600), 3});  // drops 2
  EXPECT_EQ(queue.takeDroppedMs(), 1200);
}

// clear does not add to the dropped count. The 800 ms comes from the second push.
TEST(AudioQueue, ClearKeepsTheDroppedCountForTheNextConsumerStep) {
  AudioQueue<Item> queue(1000);
  queue.push(Item{ofMs(800), 1});
  queue.push(Item{ofMs(800), 2});
  queue.clear();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.queuedMs(), 0);
  EXPECT_EQ(queue.takeDroppedMs(), 800);
}

// A chunk that opens or closes a live span is never lost to an overflow:
// losing a spanEnd would merge two utterances, losing a spanStart would keep
// the levels of the last one.
TEST(AudioQueue, OverflowKeepsSpanMarkersAndOnlyDropsTheirAudio) {
  // After 400 + 400 + 0 ms, item 4 makes 1200 ms. Item 1 opens a span, so only its samples go.
  // Item 5 then drops item 2 whole.
  AudioQueue<Chunk> queue(1000);
  queue.push(Chunk{ofMs(400), true, false, 1});  // start with audio
  queue.push(Chunk{ofMs(400), false, false, 2});
  queue.push(Chunk{{}, false, true, 3});         // end marker, 0 ms
  queue.push(Chunk{ofMs(400), true, false, 4});  // over the cap: 1 loses its audio
  EXPECT_EQ(queue.takeDroppedMs(), 400);
  queue.push(Chunk{ofMs(400), false, false, 5});  // over again: 2 goes
  EXPECT_EQ(queue.takeDroppedMs(), 400);

  std::vector<int> tags;
  while (auto chunk = queue.pop(0)) {
    tags.push_back(chunk->tag);
    if (chunk->tag == 1) {
      EXPECT_TRUE(chunk->spanStart);
      EXPECT_TRUE(chunk->samples.empty());
    }
  }
  EXPECT_EQ(tags, (std::vector<int>{1, 3, 4, 5}));
  EXPECT_EQ(queue.queuedMs(), 0);
}

// Markers carry no audio, so once the 200 ms chunk is gone the queue stays under the cap and
// markers are never dropped.
TEST(AudioQueue, MarkersAloneNeverCauseADropOrALoop) {
  AudioQueue<Chunk> queue(100);
  queue.push(Chunk{ofMs(200), false, false, 1});
  for (int i = 0; i < 3; ++i) queue.push(Chunk{{}, false, true, 10 + i});
  EXPECT_EQ(queue.takeDroppedMs(), 200);  // the newest marker's push let the audio go
  EXPECT_EQ(queue.size(), 3u);
}

// wakeAll does not end an empty pop early, but a push ends it at once. A zero or negative wait
// returns immediately.
TEST(AudioQueue, PopWaitsItsFullTimeEvenWhenWokenButEndsAtOnceOnAnItem) {
  AudioQueue<Item> queue;
  const auto start = std::chrono::steady_clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    queue.wakeAll();
  });
  EXPECT_FALSE(queue.pop(60).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  waker.join();

  std::thread pusher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    queue.push(Item{ofMs(32), 7});
  });
  const auto before = std::chrono::steady_clock::now();
  auto item = queue.pop(60000);
  pusher.join();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->tag, 7);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
  EXPECT_FALSE(queue.pop(0).has_value());
  EXPECT_FALSE(queue.pop(-5).has_value());
}

}  // namespace
}  // namespace velquarin::app
