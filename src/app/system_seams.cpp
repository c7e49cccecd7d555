// The program's own parts at the dictation's seams.
#include "app/dictation.h"
#include "audio/vad_gate.h"
#include "core/user_folders.h"
#include "injection/foreground_program.h"
#include "injection/injector.h"
#include "injection/user_input_monitor.h"

namespace velquarin::app {

namespace {

// Adapts the Silero voice-activity gate to the FrameScorer interface that dictation uses. The
// model file is loaded once, when the scorer is made.
class SileroScorer final : public FrameScorer {
 public:
  explicit SileroScorer(const std::filesystem::path& modelFile) { gate_.load(modelFile); }
  float speechProbability(const float* samples, std::size_t count) override {
    return gate_.speechProbability(samples, count);
  }
  void reset() override { gate_.reset(); }

 private:
  audio::VadGate gate_;
};

}  // namespace

// Each factory seam is a lambda that runs only when dictation asks for a capture, a VAD scorer or
// an engine. The three paths, by contrast, are read once here.
DictationSeams DictationSeams::system() {
  DictationSeams seams;
  seams.makeCapture = [] { return audio::makePulseCapture(); };
  seams.loadVad = [](const std::filesystem::path& modelFile) -> std::unique_ptr<FrameScorer> {
    return std::make_unique<SileroScorer>(modelFile);
  };
  seams.makeEngine = [](stt::EngineKind kind) { return stt::makeStt(kind); };
  seams.makeLiveEngine = [](stt::EngineKind kind) { return stt::makeLiveStt(kind); };
  seams.foregroundWindow = [] { return injection::foregroundWindow(); };
  seams.foregroundAppName = [] { return injection::foregroundAppName(); };
  seams.setAutostart = [](bool on) { return core::setAutostart(on); };
  seams.appDataDir = core::appDataDir();
  seams.modelsDir = core::modelsDir();
  seams.settingsPath = core::settingsPath();
  return seams;
}

// The keystroke injector used in real runs, built on XTest.
std::unique_ptr<injection::IInjector> makeSystemInjector() { return injection::makeXTestInjector(); }

// Shared and const. The typing desk only reads the user's press count and watching state from it,
// to decide whether a correction may still be typed.
std::shared_ptr<const injection::IUserInputMonitor> makeSystemUserInputMonitor() {
  return injection::makeXRecordUserInputMonitor();
}

}  // namespace velquarin::app
