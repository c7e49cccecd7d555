#include <memory>
#include <stdexcept>
#include <string>

#include "stt/ct2_stt.h"
#include "stt/engine_catalog.h"
#include "stt/stt_engine.h"
#include "stt/whisper_cpp_stt.h"

namespace velquarin::stt {
namespace {

// Stands in for an engine this build does not carry yet. It never pretends
// to transcribe: init fails with a message that says so and what to do.
class UnbuiltStt final : public IStt {
 public:
  explicit UnbuiltStt(EngineKind kind) : kind_(kind) {}

  void init(const EngineSetup&) override {
    throw std::runtime_error("the " + displayName() +
                             " engine is not built into this version yet \u2014 choose whisper.cpp "
                             "(local) in the engine menu");
  }
  SttResult transcribe(const float*, std::size_t) override { return {}; }
  void abort() override {}
  std::string describe() const override { return displayName(); }
  bool usesGpu() const override { return false; }

 private:
  std::string displayName() const {
    std::string name;
    for (char c : describeEngine(kind_).menuLabel) {
      if (c != '&') name += c;
    }
    return name;
  }

  EngineKind kind_;
};

}  // namespace

std::unique_ptr<IStt> makeStt(EngineKind kind) {
  switch (kind) {
    case EngineKind::ct2:
      return makeCt2Stt();
    case EngineKind::openAi:
    case EngineKind::groq:
    case EngineKind::deepgram:
    case EngineKind::assemblyAi:
    case EngineKind::google:
    case EngineKind::azure:
    case EngineKind::speechmatics:
      return std::make_unique<UnbuiltStt>(kind);
    default:
      return makeWhisperCppStt();
  }
}

}  // namespace velquarin::stt
