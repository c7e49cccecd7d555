/*
 * Deepgram batch engine: each call posts the samples as one WAV body, with the key header and the
 * cancel flag, to a listen URL built from the current options, then lets finishAnswer parse the
 * reply.
 */
#include "stt/deepgram_stt.h"

#include "core/codecs.h"
#include "stt/deepgram_protocol.h"

namespace velquarin::stt {
namespace {

class DeepgramStt final : public CloudStt {
 public:
  explicit DeepgramStt(core::Clock& clock) : CloudStt(clock) {}
  const char* providerName() const override { return "Deepgram"; }

 protected:
  SttResult transcribeAudio(const float* samples, std::size_t count, Clock::time_point start) override {
    const core::HttpResponse response =
        core::httpPost(deepgramListenUrl(options()), {deepgramAuthHeader(options().apiKey)},
                       core::floatToWav(samples, count), "audio/wav", cancelFlag());
    return finishAnswer(response, parseDeepgramResult, start);
  }
};

}  // namespace

// This is the only route to the engine, since the class sits in an anonymous namespace.
std::unique_ptr<CloudStt> makeDeepgramStt(core::Clock& clock) { return std::make_unique<DeepgramStt>(clock); }

}  // namespace velquarin::stt
