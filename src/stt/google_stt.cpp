/*
 * Wraps Google's batch recognizer as a CloudStt. Each phrase's float samples become PCM16 and then
 * base64. They are posted as one JSON recognize request built from the stored options. The
 * response then goes, with its parser and the start time, to the base class's finishAnswer.
 */
#include "stt/google_stt.h"

#include "core/codecs.h"
#include "stt/google_protocol.h"

namespace velquarin::stt {
namespace {

class GoogleStt final : public CloudStt {
 public:
  explicit GoogleStt(core::Clock& clock) : CloudStt(clock) {}
  const char* providerName() const override { return "Google STT"; }

 protected:
  SttResult transcribeAudio(const float* samples, std::size_t count, Clock::time_point start) override {
    const std::string audio = core::base64Encode(core::floatToPcm16(samples, count));
    const core::HttpResponse response =
        core::httpPost(googleRecognizeUrl(options().apiKey), {}, googleRecognizeRequest(options(), audio),
                       "application/json", cancelFlag());
    return finishAnswer(response, parseGoogleResult, start);
  }
};

}  // namespace

std::unique_ptr<CloudStt> makeGoogleStt(core::Clock& clock) { return std::make_unique<GoogleStt>(clock); }

}  // namespace velquarin::stt
