#include "audio/pulse_capture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/input_device.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/pulse_fixture.h"
#include "support/test_data.h"
#include "support/wav_reader.h"

namespace velquarin::audio {
namespace {

using test::PulseFixture;
using namespace std::chrono_literals;

constexpr const char* kSecondMic = "velquarin_mic2";
constexpr const char* kSecondMicDescription = "Velquarin Second Microphone";

#define REQUIRE_PULSE(fixture) ASSERT_TRUE((fixture).ok()) << (fixture).error()

// A capture with its statuses recorded and its frames collected on a
// consumer thread, as the application's audio worker takes them.
class CaptureRig {
 public:
  CaptureRig() : capture_(makePulseCapture()) {
    capture_->setStatusCallback([this](CaptureStatus status) {
      {
        std::lock_guard lock(mutex_);
        statuses_.push_back(status);
      }
      changed_.notify_all();
    });
    capture_->setHardReconnectCallback([this] { ++hardReconnects; });
  }
  ~CaptureRig() { stop(); }

  void start(const std::string& id) {
    capture_->start(id);
    consumer_ = std::thread([this] {
      while (consuming_) {
        AudioFrame frame = capture_->popFrame(200);
        if (!frame.empty()) {
          std::lock_guard lock(mutex_);
          frameSizes_.push_back(frame.count);
          samples_.insert(samples_.end(), frame.samples.get(), frame.samples.get() + frame.count);
        }
      }
    });
  }
  void stop() {
    capture_->stop();
    consuming_ = false;
    if (consumer_.joinable()) {
      consumer_.join();
    }
  }
  // Waits until the n-th status has been reported; returns it.
  std::optional<CaptureStatus> status(std::size_t n, std::chrono::milliseconds timeout = 20000ms) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return statuses_.size() >= n; })) {
      return std::nullopt;
    }
    return statuses_[n - 1];
  }
  std::size_t statusCount() {
    std::lock_guard lock(mutex_);
    return statuses_.size();
  }
  std::size_t sampleCount() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  std::vector<float> samples() {
    std::lock_guard lock(mutex_);
    return samples_;
  }
  std::vector<std::size_t> frameSizes() {
    std::lock_guard lock(mutex_);
    return frameSizes_;
  }
  IAudioCapture& capture() { return *capture_; }

  std::atomic<int> hardReconnects{0};

 private:
  std::unique_ptr<IAudioCapture> capture_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CaptureStatus> statuses_;
  std::vector<float> samples_;
  std::vector<std::size_t> frameSizes_;
  std::atomic<bool> consuming_{true};
  std::thread consumer_;
};

// Waits until the log holds a line with all the pieces.
bool waitForLine(const test::LogCapture& log, std::initializer_list<std::string_view> pieces,
                 std::chrono::milliseconds timeout = 20000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (log.count(pieces) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Normalised correlation of reference[i] with signal[i + lag] over their overlap.
double correlationAt(const std::vector<float>& reference, const std::vector<float>& signal, long lag) {
  double xy = 0, xx = 0, yy = 0;
  const long n = static_cast<long>(reference.size());
  for (long i = std::max(0L, -lag); i < n && i + lag < static_cast<long>(signal.size()); ++i) {
    const double x = reference[static_cast<std::size_t>(i)];
    const double y = signal[static_cast<std::size_t>(i + lag)];
    xy += x * y;
    xx += x * x;
    yy += y * y;
  }
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

std::size_t onset(const std::vector<float>& x) {
  float peak = 0;
  for (float v : x) {
    peak = std::max(peak, std::fabs(v));
  }
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > 0.2f * peak) {
      return i;
    }
  }
  return 0;
}

TEST(PulseDevicesIntegration, ListsMicrophonesWithTheDefaultFlaggedAndNoMonitors) {
  PulseFixture pulse;
  REQUIRE_PULSE(pulse);
  ASSERT_GE(pulse.addVirtualSource(kSecondMic, kSecondMicDescription), 0);

  for (const std::string defaultSource : {PulseFixture::kMic, kSecondMic}) {
    SCOPED_TRACE(defaultSource);
    ASSERT_TRUE(pulse.setDefaultSource(defaultSource));
    const std::vector<InputDevice> devices = listInputDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].id, PulseFixture::kMic);
    EXPECT_EQ(devices[0].name, PulseFixture::kMicDescription);
    EXPECT_EQ(devices[1].id, kSecondMic);
    EXPECT_EQ(devices[1].name, kSecondMicDescription);
    EXPECT_EQ(devices[0].isDefault, defaultSource == PulseFixture::kMic);
    EXPECT_EQ(devices[1].isDefault, defaultSource == kSecondMic);
  }

  // With the microphones gone only the sink's monitor is left, and it is no
  // microphone, even as the default source.
  ASSERT_EQ(pulse.pactl({"unload-module", "module-remap-source"}), 0);
  EXPECT_TRUE(listInputDevices().empty());
  EXPECT_EQ(pulse.defaultSource(), std::string(PulseFixture::kSink) + ".monitor");
}

TEST(PulseDevices, NoServerGivesAnEmptyListAndAWarning) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("PULSE_SERVER", "unix:" + (dir.path() / "none").string());
  test::LogCapture log;
  EXPECT_TRUE(listInputDevices().empty());
  EXPECT_EQ(log.count({"WARN", "pulseDevices: pa_context_connect failed", "hr="}), 1u);
}

// A socket that takes the connection and never answers: a sound server that
// hangs. The tray menu waits for the list on the GUI thread.
TEST(PulseDevices, AServerThatNeverAnswersHoldsTheListForAtMostASecond) {
  test::TempDir dir;
  const std::filesystem::path socketPath = dir.path() / "silent";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  test::ScopedEnv env;
  env.set("PULSE_SERVER", "unix:" + socketPath.string());
  test::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(listInputDevices().empty());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  close(listener);
  // The budget is one second; room for a loaded machine, while a server
  // that hangs would hold the list for as long as it hangs.
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  EXPECT_EQ(log.count({"WARN", "pulseDevices: pa_context_connect failed"}), 1u);
}

TEST(PulseCapture, NoServerIsNoDevice) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("PULSE_SERVER", "unix:" + (dir.path() / "none").string());
  test::LogCapture log;
  CaptureRig rig;
  rig.start("");
  EXPECT_EQ(rig.status(1), CaptureStatus::unavailable);
  rig.stop();
  EXPECT_EQ(log.count({"WARN", "pulseCapture: openDevice: pa_context_connect failed", "hr="}), 1u);
  EXPECT_EQ(log.count({"WARN", "no input device - waiting for one to appear", "requested=(default)"}), 1u);
  EXPECT_TRUE(rig.capture().deviceName().empty());
}

// Without a sound server the capture retries every second for as long as it
// runs; its warning says so once a minute, not once a second.
TEST(PulseCapture, WithoutAServerTheSameWarningComesAtMostOnceAMinute) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("PULSE_SERVER", "unix:" + (dir.path() / "none").string());
  test::LogCapture log;
  test::FakeClock clock{1000s};
  std::unique_ptr<CaptureBackend> backend = makePulseBackend(clock);
  ASSERT_TRUE(backend->begin({}));
  const auto warnings = [&] { return log.count({"WARN", "pulseCapture: openDevice: pa_context_connect failed"}); };
  for (int i = 0; i < 59; ++i) {
    EXPECT_FALSE(backend->openDevice(""));
    clock.advance(1s);
  }
  EXPECT_EQ(warnings(), 1u);
  clock.advance(1s);
  EXPECT_FALSE(backend->openDevice(""));
  EXPECT_EQ(warnings(), 2u);
  backend->end();
}

// Speech played into the null sink comes back, through the 48 kHz stereo
// microphone, as 16 kHz mono frames of 512 samples that match the file.
// Real-time playback: this test lasts as long as the excerpt it plays.
TEST(PulseCaptureIntegration, PlayedSpeechArrivesAs16kMonoFramesThatMatchTheFile) {
  VELQUARIN_TEST_DATA_FILE(jfkPath, "jfk.wav");
  PulseFixture pulse;
  REQUIRE_PULSE(pulse);
  const test::WavAudio jfk = test::readWav(jfkPath);
  ASSERT_EQ(jfk.rate, 16000);
  ASSERT_EQ(jfk.channels, 1);
  // The first 4.5 s: two spoken stretches and the pause between them.
  const std::vector<float> reference(jfk.samples.begin(), jfk.samples.begin() + 72000);
  const auto raw = pulse.runtimeDir() / "jfk.f32";
  {
    std::ofstream out(raw, std::ios::binary);
    out.write(reinterpret_cast<const char*>(reference.data()),
              static_cast<std::streamsize>(reference.size() * sizeof(float)));
  }

  test::LogCapture log;
  CaptureRig rig;
  rig.start("");
  ASSERT_EQ(rig.status(1), CaptureStatus::connected);
  EXPECT_TRUE(waitForLine(
      log, {"LOG ", "pulseCapture: connected", "device=Velquarin Test Microphone", "rate=48000", "channels=2"}));
  EXPECT_EQ(rig.capture().deviceName(), PulseFixture::kMicDescription);

  test::PlayerProcess player = pulse.playRaw(raw, "float32le", 16000, 1);
  ASSERT_TRUE(player.started());
  ASSERT_TRUE(player.wait(20000));
  std::this_thread::sleep_for(400ms);
  rig.stop();

  const auto sizes = rig.frameSizes();
  ASSERT_FALSE(sizes.empty());
  EXPECT_TRUE(std::all_of(sizes.begin(), sizes.end(), [](std::size_t n) { return n == kFrameSamples; }));
  const std::vector<float> captured = rig.samples();
  ASSERT_GT(captured.size(), reference.size());

  // Align on the first loud sample, then search the best lag around it. The
  // server may begin the played stream a few milliseconds in, so the lag can
  // be negative; the overlap must still hold nearly all of the excerpt.
  const long coarse = static_cast<long>(onset(captured)) - static_cast<long>(onset(reference));
  double best = -1;
  long bestLag = 0;
  for (long lag = coarse - 800; lag <= coarse + 800; ++lag) {
    const double c = correlationAt(reference, captured, lag);
    if (c > best) {
      best = c;
      bestLag = lag;
    }
  }
  EXPECT_GT(bestLag, -1600) << "the start of the speech is missing";
  EXPECT_LE(bestLag + static_cast<long>(reference.size()), static_cast<long>(captured.size()))
      << "the end of the speech is missing";
  EXPECT_GT(best, 0.9) << "at lag " << bestLag;
  RecordProperty("correlation", std::to_string(best));
  RecordProperty("lag", std::to_string(bestLag));
}

// Unloading the microphone while it records is a lost device: reported once,
// retried with no hard reconnect, and recovered once it is back.
TEST(PulseCaptureIntegration, LostMicrophoneIsRetriedUntilItReturns) {
  struct Case {
    std::string requested;
    std::vector<std::string_view> failedOpen;
  };
  const Case cases[] = {
      // The server falls back to the sink's monitor, which is no microphone.
      {"", {"WARN", "openDevice: default source is a monitor, not a microphone"}},
      {PulseFixture::kMic,
       {"WARN", "openDevice: pa_context_get_source_info_by_name failed", "id=velquarin_mic", "hr="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    PulseFixture pulse;
    REQUIRE_PULSE(pulse);
    test::LogCapture log;
    CaptureRig rig;
    rig.start(c.requested);
    ASSERT_EQ(rig.status(1), CaptureStatus::connected);

    ASSERT_TRUE(pulse.unloadModule(pulse.micModule()));
    ASSERT_EQ(rig.status(2), CaptureStatus::unavailable);
    EXPECT_EQ(log.count({"WARN", "audio device lost - reconnecting", "device=Velquarin Test Microphone"}), 1u);
    std::this_thread::sleep_for(2300ms);
    const auto countFailed = [&] {
      std::size_t n = 0;
      for (const auto& line : log.lines()) {
        n += std::all_of(c.failedOpen.begin(), c.failedOpen.end(),
                         [&](std::string_view piece) { return line.find(piece) != std::string::npos; });
      }
      return n;
    };
    // The retries, one a second (the supervisor's tests count them), fail
    // the same way: the warning comes once, not with every retry.
    EXPECT_EQ(countFailed(), 1u);
    EXPECT_EQ(rig.statusCount(), 2u);

    ASSERT_GE(pulse.addVirtualSource(PulseFixture::kMic, PulseFixture::kMicDescription), 0);
    ASSERT_TRUE(pulse.setDefaultSource(PulseFixture::kMic));
    ASSERT_EQ(rig.status(3), CaptureStatus::connected);
    // The status comes just before its log line.
    waitForLine(log, {"LOG ", "audio device reconnected", "device=Velquarin Test Microphone"});
    EXPECT_EQ(log.count({"LOG ", "audio device reconnected", "device=Velquarin Test Microphone"}), 1u);
    const std::size_t before = rig.sampleCount();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (rig.sampleCount() < before + 4 * kFrameSamples && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(rig.sampleCount(), before + 4 * kFrameSamples) << "no frames after reconnecting";
    rig.stop();
    EXPECT_EQ(rig.hardReconnects.load(), 0);
    EXPECT_EQ(log.count({"hard reconnect"}), 0u);
  }
}

TEST(PulseCaptureIntegration, FollowsANewDefaultSourceOnlyWhenNoneWasChosen) {
  for (const std::string requested : {"", PulseFixture::kMic}) {
    SCOPED_TRACE(requested);
    PulseFixture pulse;
    REQUIRE_PULSE(pulse);
    ASSERT_GE(pulse.addVirtualSource(kSecondMic, kSecondMicDescription), 0);
    test::LogCapture log;
    CaptureRig rig;
    rig.start(requested);
    ASSERT_EQ(rig.status(1), CaptureStatus::connected);
    EXPECT_EQ(rig.capture().deviceName(), PulseFixture::kMicDescription);

    ASSERT_TRUE(pulse.setDefaultSource(kSecondMic));
    if (requested.empty()) {
      ASSERT_EQ(rig.status(2), CaptureStatus::unavailable);
      ASSERT_EQ(rig.status(3), CaptureStatus::connected);
      EXPECT_EQ(log.count({"WARN", "audio device lost - reconnecting", "device=Velquarin Test Microphone"}), 1u);
      // The status comes just before its log line.
      waitForLine(log, {"LOG ", "audio device reconnected", "device=Velquarin Second Microphone"});
      EXPECT_EQ(log.count({"LOG ", "audio device reconnected", "device=Velquarin Second Microphone"}), 1u);
      EXPECT_EQ(rig.capture().deviceName(), kSecondMicDescription);
    } else {
      std::this_thread::sleep_for(1000ms);
      EXPECT_EQ(rig.statusCount(), 1u);
      EXPECT_EQ(log.count({"audio device lost"}), 0u);
      EXPECT_EQ(rig.capture().deviceName(), PulseFixture::kMicDescription);
    }
    rig.stop();
  }
}

TEST(PulseCaptureIntegration, MicrophoneThatAppearsAfterTheStartIsTaken) {
  PulseFixture pulse;
  REQUIRE_PULSE(pulse);
  ASSERT_TRUE(pulse.unloadModule(pulse.micModule()));
  test::LogCapture log;
  CaptureRig rig;
  rig.start("");
  ASSERT_EQ(rig.status(1), CaptureStatus::unavailable);
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(log.count({"WARN", "no input device - waiting for one to appear", "requested=(default)"}), 1u);
  EXPECT_EQ(rig.statusCount(), 1u);

  ASSERT_GE(pulse.addVirtualSource(PulseFixture::kMic, PulseFixture::kMicDescription), 0);
  ASSERT_TRUE(pulse.setDefaultSource(PulseFixture::kMic));
  ASSERT_EQ(rig.status(2), CaptureStatus::connected);
  // The status comes just before its log line.
  waitForLine(log, {"LOG ", "audio device reconnected", "device=Velquarin Test Microphone"});
  EXPECT_EQ(log.count({"LOG ", "audio device reconnected", "device=Velquarin Test Microphone"}), 1u);
  rig.stop();
  EXPECT_EQ(rig.hardReconnects.load(), 0);
}

// A stop that lands while the capture retries a source that does not exist,
// at any point of its open or its wait, must end at once, every time.
TEST(PulseCaptureIntegration, AStopWhileRetryingAMissingSourceNeverHangs) {
  PulseFixture pulse;
  REQUIRE_PULSE(pulse);
  test::LogCapture log;
  for (int round = 0; round < 40; ++round) {
    std::unique_ptr<IAudioCapture> capture = makePulseCapture();
    capture->start("velquarin_no_such_source");
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 10 * 3));
    std::future<void> stopped = std::async(std::launch::async, [&] { capture->stop(); });
    if (stopped.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "stop hung in round " << round;
      std::abort();  // the capture thread cannot be joined
    }
    EXPECT_FALSE(capture->isRunning());
  }
  EXPECT_GE(log.count({"pulseCapture: openDevice: pa_context_get_source_info_by_name failed"}), 1u);
}

// A sound server that goes away and comes back is a lost device like any other.
TEST(PulseCaptureIntegration, ServerRestartIsALostDeviceThatRecovers) {
  PulseFixture pulse;
  REQUIRE_PULSE(pulse);
  test::LogCapture log;
  CaptureRig rig;
  rig.start("");
  ASSERT_EQ(rig.status(1), CaptureStatus::connected);
  pulse.stopDaemon();
  ASSERT_EQ(rig.status(2), CaptureStatus::unavailable);
  ASSERT_TRUE(waitForLine(log, {"WARN", "openDevice: pa_context_connect failed"}));
  ASSERT_TRUE(pulse.restartDaemon()) << pulse.error();
  ASSERT_EQ(rig.status(3), CaptureStatus::connected);
  // The status comes just before its log line.
  waitForLine(log, {"LOG ", "audio device reconnected", "device=Velquarin Test Microphone"});
  EXPECT_EQ(log.count({"LOG ", "audio device reconnected", "device=Velquarin Test Microphone"}), 1u);
  rig.stop();
}

}  // namespace
}  // namespace velquarin::audio
