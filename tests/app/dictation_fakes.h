// Scripted parts for driving the dictation and its parts headless: a host
// whose GUI thread is the test, a capture fed from a script, a loudness-based
// speech score, a frame sink that records, a scripted engine, a recording
// injector and a clock that moves when told.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dictation.h"
#include "core/text.h"
#include "support/fake_clock.h"
#include "injection/rewriter.h"
#include "injection/user_input_monitor.h"

namespace velquarin::test {

// Polls `done` every 2 ms for at most `limit`; true when it held.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The lines of a file, without their line ends.
inline std::vector<std::string> fileLines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The files of a folder, sorted; none when it does not exist.
inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  if (!std::filesystem::exists(folder)) return out;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The lines of the one per-run file of a diagnostics kind folder.
inline std::vector<std::string> runFileLines(const std::filesystem::path& kindFolder) {
  const std::vector<std::filesystem::path> files = filesIn(kindFolder);
  return files.empty() ? std::vector<std::string>{} : fileLines(files.front());
}

struct TrayCall {
  app::TrayState state;
  double confidence;
};

class FakeHost : public app::DictationHost {
 public:
  void post(std::function<void()> call) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(call));
  }
  void showTrayState(app::TrayState state, double confidence) override {
    std::lock_guard lock(mutex_);
    trayCalls_.push_back({state, confidence});
  }
  void refreshTray() override { ++refreshes; }

  // Runs what was posted so far, on the calling ("GUI") thread.
  int runPosted() {
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard lock(mutex_);
      calls.swap(posted_);
    }
    for (auto& call : calls) call();
    return static_cast<int>(calls.size());
  }
  std::size_t pendingPosts() {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }
  std::vector<TrayCall> trayCalls() {
    std::lock_guard lock(mutex_);
    return trayCalls_;
  }
  std::atomic<int> refreshes{0};

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  std::vector<TrayCall> trayCalls_;
};

// Where the tests' clock starts: far from its epoch, as a machine's steady
// clock is once it has run for a while.
inline constexpr std::chrono::milliseconds kClockStart{1'000'000};

struct CaptureScript {
  std::mutex mutex;
  FakeClock* clock = nullptr;  // when set, every frame delivered moves it by 32 ms
  std::atomic<int> pops{0};
  std::deque<std::vector<float>> frames;
  std::vector<std::string> startedWith;
  int stops = 0;
  bool failStart = false;
  std::function<void(audio::CaptureStatus)> statusCallback;
  std::function<void()> hardReconnectCallback;

  void push(std::vector<float> frame) {
    std::lock_guard lock(mutex);
    frames.push_back(std::move(frame));
  }
  std::size_t queued() {
    std::lock_guard lock(mutex);
    return frames.size();
  }
  int starts() {
    std::lock_guard lock(mutex);
    return static_cast<int>(startedWith.size());
  }
};

inline std::vector<float> speechFrame() {
  std::vector<float> frame(512);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = 0.3f * std::sin(0.2f * static_cast<float>(i));
  return frame;
}
inline std::vector<float> quietFrame() { return std::vector<float>(512, 0.001f); }

// Speech frames, then enough quiet to close the span with the default gate.
inline void pushUtterance(CaptureScript& script, int speech = 10, int quiet = 14) {
  for (int i = 0; i < speech; ++i) script.push(speechFrame());
  for (int i = 0; i < quiet; ++i) script.push(quietFrame());
}

class ScriptedCapture : public audio::IAudioCapture {
 public:
  explicit ScriptedCapture(std::shared_ptr<CaptureScript> script) : script_(std::move(script)) {}
  ~ScriptedCapture() override { stop(); }
  void start(std::string deviceId) override {
    std::lock_guard lock(script_->mutex);
    script_->startedWith.push_back(deviceId);
    if (script_->failStart) throw std::runtime_error("no such source: " + deviceId);
    script_->statusCallback = status_;
    script_->hardReconnectCallback = hard_;
    running_ = true;
  }
  void stop() override {
    if (!running_.exchange(false)) return;
    std::lock_guard lock(script_->mutex);
    ++script_->stops;
  }
  bool isRunning() const override { return running_; }
  audio::AudioFrame popFrame(int timeoutMs) override {
    ++script_->pops;
    {
      std::lock_guard lock(script_->mutex);
      if (running_ && !script_->frames.empty()) {
        std::vector<float> samples = std::move(script_->frames.front());
        script_->frames.pop_front();
        audio::AudioFrame frame;
        frame.count = samples.size();
        frame.samples = std::make_unique<float[]>(samples.size());
        std::copy(samples.begin(), samples.end(), frame.samples.get());
        if (script_->clock) script_->clock->advance(std::chrono::milliseconds(32));
        return frame;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeoutMs, 2)));
    return {};
  }
  std::string deviceName() const override { return "scripted"; }
  void setStatusCallback(std::function<void(audio::CaptureStatus)> callback) override { status_ = callback; }
  void setHardReconnectCallback(std::function<void()> callback) override { hard_ = callback; }

 private:
  std::shared_ptr<CaptureScript> script_;
  std::atomic<bool> running_{false};
  std::function<void(audio::CaptureStatus)> status_;
  std::function<void()> hard_;
};

// Speech frames, then enough quiet to close the span with the default gate,
// straight into a pipeline's gate with the scores LoudnessScorer gives.
inline void feedUtterance(app::FrameSink& sink, int speech = 10, int quiet = 14) {
  const std::vector<float> loud = speechFrame();
  const std::vector<float> soft = quietFrame();
  for (int i = 0; i < speech; ++i) sink.takeFrame(loud.data(), loud.size(), 0.9f);
  for (int i = 0; i < quiet; ++i) sink.takeFrame(soft.data(), soft.size(), 0.1f);
}

// What the audio worker handed on.
class RecordingSink : public app::FrameSink {
 public:
  void takeFrame(const float*, std::size_t count, float probability) override {
    std::lock_guard lock(mutex_);
    frames_.push_back({count, probability});
  }
  void resetGate() override { ++resets; }
  std::size_t frames() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  std::atomic<int> resets{0};

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::size_t, float>> frames_;
};

// Loud frames are speech.
class LoudnessScorer : public app::FrameScorer {
 public:
  explicit LoudnessScorer(std::shared_ptr<std::atomic<int>> resets) : resets_(std::move(resets)) {}
  float speechProbability(const float* samples, std::size_t count) override {
    float peak = 0;
    for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
    return peak > 0.05f ? 0.9f : 0.1f;
  }
  void reset() override { ++*resets_; }

 private:
  std::shared_ptr<std::atomic<int>> resets_;
};

struct EngineScript {
  std::mutex mutex;
  std::deque<stt::SttResult> results;
  std::vector<std::size_t> inputs;  // sample counts, one per call
  std::string initError;
  std::vector<stt::EngineSetup> setups;
  // Behaves like an engine that clears the abort request when a call begins
  // (a little after it was entered) and then runs until aborted.
  bool runUntilAborted = false;
  std::atomic<bool> inCall{false};
  std::atomic<int> aborts{0};

  void add(std::string text, float logProb = -0.2f, double confidence = 1.0, std::string language = "pt") {
    std::lock_guard lock(mutex);
    stt::SttResult r;
    r.text = std::move(text);
    r.logProb = logProb;
    r.confidence = confidence;
    r.language = std::move(language);
    results.push_back(std::move(r));
  }
  std::size_t calls() {
    std::lock_guard lock(mutex);
    return inputs.size();
  }
};

class ScriptedEngine : public stt::IStt {
 public:
  explicit ScriptedEngine(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {}
  void init(const stt::EngineSetup& setup) override {
    std::lock_guard lock(script_->mutex);
    script_->setups.push_back(setup);
    if (!script_->initError.empty()) throw std::runtime_error(script_->initError);
  }
  stt::SttResult transcribe(const float*, std::size_t count) override {
    stt::SttResult result;
    {
      std::lock_guard lock(script_->mutex);
      script_->inputs.push_back(count);
      if (!script_->results.empty()) {
        result = script_->results.front();
        script_->results.pop_front();
      }
    }
    if (script_->runUntilAborted) {
      script_->inCall = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      aborted_ = false;  // an abort sent before this point is gone
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!aborted_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return result;
  }
  void abort() override {
    ++script_->aborts;
    aborted_ = true;
  }
  std::string describe() const override { return "scripted"; }
  bool usesGpu() const override { return false; }

 private:
  std::shared_ptr<EngineScript> script_;
  std::atomic<bool> aborted_{false};
};

struct Keystrokes {
  std::mutex mutex;
  std::vector<std::string> events;  // "type:<text>" or "erase:<count>", as far as they went out
  // The focused window's text as the keys leave it: the test may put the
  // user's own text there first. One BackSpace removes one character.
  std::string window;
  // How many more characters (typed or erased) go out; none after that, as
  // when the X server refuses the keys. Unlimited when empty.
  std::optional<std::size_t> budget;

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::string windowText() {
    std::lock_guard lock(mutex);
    return window;
  }
  void limit(std::optional<std::size_t> characters) {
    std::lock_guard lock(mutex);
    budget = characters;
  }
  // Under the mutex: how many of `wanted` go out.
  std::size_t spend(std::size_t wanted) {
    if (!budget) return wanted;
    const std::size_t granted = std::min(wanted, *budget);
    *budget -= granted;
    return granted;
  }
};

// The texts typed, in order, without the erases.
inline std::vector<std::string> typedTexts(Keystrokes& keys) {
  std::vector<std::string> out;
  for (const auto& e : keys.snapshot()) {
    if (e.rfind("type:", 0) == 0) out.push_back(e.substr(5));
  }
  return out;
}

// Text output that frames every utterance, ">" before and ". " after, and
// removes "!" and "?": a text of only those shapes to nothing.
inline core::TextOutputSettings framingOutput() {
  core::TextOutputSettings output;
  output.typedPrefix = ">";
  output.typedSuffix = ". ";
  output.typedRemove = "!?";
  return output;
}

class RecordingInjector : public injection::IInjector {
 public:
  explicit RecordingInjector(std::shared_ptr<Keystrokes> keys) : keys_(std::move(keys)) {}
  std::size_t typeText(std::string_view text) override {
    std::lock_guard lock(keys_->mutex);
    std::size_t sent = 0;
    std::size_t end = 0;
    const std::size_t allowed = keys_->spend(core::codePointCount(text));
    for (; sent < allowed; ++sent) core::decodeUtf8(text, end);
    if (end > 0 || text.empty()) keys_->events.push_back("type:" + std::string(text.substr(0, end)));
    keys_->window += text.substr(0, end);
    return sent;
  }
  std::size_t deleteBefore(std::size_t count) override {
    std::lock_guard lock(keys_->mutex);
    const std::size_t sent = keys_->spend(count);
    if (sent > 0 || count == 0) keys_->events.push_back("erase:" + std::to_string(sent));
    std::string& window = keys_->window;
    for (std::size_t i = 0; i < sent && !window.empty(); ++i) {
      while (!window.empty() && (static_cast<unsigned char>(window.back()) & 0xC0) == 0x80) window.pop_back();
      if (!window.empty()) window.pop_back();
    }
    return sent;
  }

 private:
  std::shared_ptr<Keystrokes> keys_;
};

// The texts the typing desk offers for a rewrite, from whichever thread
// typed them.
class OfferedRewrites {
 public:
  app::RewriteHooks hooks() {
    return {[this](injection::RewriteRequest request) {
              std::lock_guard lock(mutex_);
              offers_.push_back(std::move(request));
            },
            {}};
  }
  // The offers so far, taken.
  std::vector<injection::RewriteRequest> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(offers_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<injection::RewriteRequest> offers_;
};

// The user's presses as the test makes them.
class FakeUserInput : public injection::IUserInputMonitor {
 public:
  std::uint64_t userPressCount() const override { return presses.load(); }
  bool isWatching() const override { return watching.load(); }
  std::atomic<std::uint64_t> presses{0};
  std::atomic<bool> watching{true};
};

// The rewrite service as the Rewriter's post reaches it: each request waits
// while `hold` is set, then gets the next scripted correction.
class ScriptedRewriteService {
 public:
  void queueReply(const std::string& correction) {
    std::lock_guard lock(mutex_);
    replies_.push_back(correction);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    wake_.notify_all();
  }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  injection::RewriterEnvironment::PostFn post() {
    return [this](const std::string&, const std::vector<std::string>&, const std::string&, const std::string&,
                  const std::atomic<bool>* cancel) {
      std::unique_lock lock(mutex_);
      ++requests_;
      while (held_ && !(cancel && cancel->load())) wake_.wait_for(lock, std::chrono::milliseconds(5));
      core::HttpResponse response;
      response.status = 200;
      const std::string correction = replies_.empty() ? std::string() : replies_.front();
      if (!replies_.empty()) replies_.pop_front();
      response.body = R"({"choices":[{"message":{"content":")" + correction + R"("}}]})";
      return response;
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> replies_;
  bool held_ = false;
  int requests_ = 0;
};

}  // namespace velquarin::test
