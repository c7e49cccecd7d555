/*
 * Checks FrameQueue's bounded buffering. A queue holding 256 frames drops its oldest on the next
 * push. After setStopping, queued frames still drain and pop then returns empty without waiting. A
 * push wakes a blocked pop.
 */
#include "audio/frame_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velquarin::audio {
namespace {

// Only the first sample carries the number, enough to tell which frame came back.
AudioFrame numbered(int n) {
  auto data = std::make_unique<float[]>(kFrameSamples);
  data[0] = static_cast<float>(n);
  return AudioFrame(std::move(data), kFrameSamples);
}

TEST(FrameQueue, FullQueueDropsTheOldestFrame) {
  FrameQueue queue;
  // 257 pushes overflow by one, so frame 1 is gone and pops return 2 through 257 in order.
  for (int n = 1; n <= 257; ++n) {
    queue.push(numbered(n));
  }
  ASSERT_EQ(queue.size(), 256u);
  for (int n = 2; n <= 257; ++n) {
    AudioFrame frame = queue.pop(0);
    ASSERT_EQ(frame.count, kFrameSamples);
    ASSERT_EQ(frame.samples[0], static_cast<float>(n));
  }
  EXPECT_TRUE(queue.pop(0).empty());
}

TEST(FrameQueue, StoppingReturnsQueuedFramesThenEmptyAtOnce) {
  FrameQueue queue;
  queue.push(numbered(1));
  queue.setStopping(true);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(queue.pop(60000).samples[0], 1.0f);
  EXPECT_TRUE(queue.pop(60000).empty());
  // The 30 s bound is far under the 60 s timeouts, so it fails only if a stopped pop waited.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

TEST(FrameQueue, PushWakesAWaitingConsumer) {
  FrameQueue queue;
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue.push(numbered(9));
  });
  const auto begin = std::chrono::steady_clock::now();
  AudioFrame frame = queue.pop(60000);
  producer.join();
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(frame.samples[0], 9.0f);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

}  // namespace
}  // namespace velquarin::audio
