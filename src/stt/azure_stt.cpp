/*
 * Transcribes each phrase with one multipart POST to Azure's fast-transcription URL. The WAV goes
 * in the "audio" part and the JSON definition goes beside it. finishAnswer checks the answer and
 * parses it with parseAzureTranscription. Because needsEndpoint returns true, init refuses an
 * empty endpoint.
 */
#include "stt/azure_stt.h"

#include "core/codecs.h"
#include "stt/azure_protocol.h"

namespace velquarin::stt {
namespace {

class AzureStt final : public CloudStt {
 public:
  explicit AzureStt(core::Clock& clock) : CloudStt(clock) {}
  const char* providerName() const override { return "Azure AI Speech"; }
  bool needsEndpoint() const override { return true; }

 protected:
  // The URL is built only to throw early, so init reports a bad resource name before any audio is
  // sent; the result is discarded.
  void checkOptions() const override { azureTranscribeUrl(options()); }

  SttResult transcribeAudio(const float* samples, std::size_t count, Clock::time_point start) override {
    const core::HttpResponse response = core::httpPostMultipart(
        azureTranscribeUrl(options()), {azureAuthHeader(options().apiKey)}, "audio", "utterance.wav", "audio/wav",
        core::floatToWav(samples, count), {{"definition", azureDefinition(options())}}, cancelFlag());
    return finishAnswer(response, parseAzureTranscription, start);
  }
};

}  // namespace

std::unique_ptr<CloudStt> makeAzureStt(core::Clock& clock) { return std::make_unique<AzureStt>(clock); }

}  // namespace velquarin::stt
