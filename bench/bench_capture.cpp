// Cost of the capture's packet processing: down-mix, low-pass, resampling to
// 16 kHz, cutting into frames and queueing them, per 10 ms packet.
//   nsPerInputSample  time per interleaved input value
//   corePercent       share of one core, in percent, that real-time capture takes
// and the whole capture against a private PulseAudio daemon.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/audio_capture.h"
#include "audio/frame_queue.h"
#include "audio/packet_processor.h"
#include "support/pulse_fixture.h"

namespace {

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

using velquarin::audio::FrameQueue;
using velquarin::audio::PacketProcessor;

void BM_ProcessPacket(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int channels = static_cast<int>(state.range(1));
  const std::size_t frames = static_cast<std::size_t>(rate / 100);  // 10 ms
  std::vector<float> packet(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < packet.size(); ++i) {
    packet[i] = 0.3f * static_cast<float>(std::sin(0.013 * static_cast<double>(i)));
  }
  FrameQueue queue;
  PacketProcessor processor(queue, "bench");
  processor.configure(rate, channels);
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    processor.process(packet.data(), frames);
    // The consumer's side of the queue, as the audio worker takes frames.
    while (queue.size() > 0) {
      benchmark::DoNotOptimize(queue.pop(0));
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - begin).count();
  const double packets = static_cast<double>(state.iterations());
  state.counters["nsPerInputSample"] = ns / (packets * static_cast<double>(packet.size()));
  // Work time over audio time (10 ms per packet), in percent.
  state.counters["corePercent"] = 100.0 * ns / (packets * 1e7);
}
BENCHMARK(BM_ProcessPacket)->ArgNames({"rate", "channels"})->Args({48000, 2})->Args({44100, 2})->Args({16000, 1});

// The whole capture against a private PulseAudio daemon recording its 48 kHz
// stereo microphone: this process's CPU time (capture thread, libpulse's
// mainloop thread and a consumer) over wall time. The daemon's own time is
// not counted.
void BM_PulseCaptureProcessCpu(benchmark::State& state) {
  velquarin::test::PulseFixture pulse;
  if (!pulse.ok()) {
    state.SkipWithError(pulse.error().c_str());
    return;
  }
  const auto tone = pulse.runtimeDir() / "tone.f32";
  {
    std::vector<float> samples(48000 * 2 * 4);  // 4 s
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = 0.2f * static_cast<float>(std::sin(0.05 * static_cast<double>(i / 2)));
    }
    std::ofstream out(tone, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  }
  for (auto _ : state) {
    auto capture = velquarin::audio::makePulseCapture();
    std::atomic<bool> connected{false};
    capture->setStatusCallback([&](velquarin::audio::CaptureStatus status) {
      connected = status == velquarin::audio::CaptureStatus::connected;
    });
    capture->start("");
    while (!connected) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::atomic<bool> consuming{true};
    std::atomic<long> frames{0};
    std::thread consumer([&] {
      while (consuming) {
        if (!capture->popFrame(200).empty()) {
          ++frames;
        }
      }
    });
    // The microphone carries the sink's sound at full rate only while
    // something plays into the sink.
    velquarin::test::PlayerProcess player = pulse.playRaw(tone, "float32le", 48000, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    frames = 0;
    const double cpuBefore = processCpuSeconds();
    const auto begin = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double cpu = processCpuSeconds() - cpuBefore;
    player.wait(5000);
    consuming = false;
    consumer.join();
    capture->stop();
    // The test server does not always deliver at exactly real time, so the
    // share is also given per second of audio delivered.
    const double audioSeconds = static_cast<double>(frames) * 512.0 / 16000.0;
    state.counters["corePercent"] = 100.0 * cpu / wall;
    state.counters["corePercentOfAudio"] = audioSeconds > 0 ? 100.0 * cpu / audioSeconds : 0.0;
    state.counters["framesPerSecond"] = static_cast<double>(frames) / wall;
  }
}
BENCHMARK(BM_PulseCaptureProcessCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
