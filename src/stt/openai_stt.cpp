/*
 * One CloudStt subclass serves both OpenAI and Groq. The two factories differ only in the name,
 * URL and default model they pass to it. Each phrase is uploaded as a single WAV file together
 * with the form fields, and finishAnswer turns the HTTP response into the result through
 * parseOpenAiResult.
 */
#include "stt/openai_stt.h"

#include "core/codecs.h"
#include "stt/openai_protocol.h"

namespace velquarin::stt {
namespace {

class OpenAiShapedStt final : public CloudStt {
 public:
  // providerName_ and defaultModel_ keep no copy: the factories pass a string literal and a
  // constexpr constant, which outlive any engine.
  OpenAiShapedStt(core::Clock& clock, const char* providerName, std::string url, std::string_view defaultModel)
      : CloudStt(clock), providerName_(providerName), url_(std::move(url)), defaultModel_(defaultModel) {}
  const char* providerName() const override { return providerName_; }

 protected:
  SttResult transcribeAudio(const float* samples, std::size_t count, Clock::time_point start) override {
    // The options are read again on every call, so the key and fields are those of the current
    // settings.
    const core::HttpResponse response = core::httpPostMultipart(
        url_, {openAiAuthHeader(options().apiKey)}, "file", "audio.wav", "audio/wav", core::floatToWav(samples, count),
        openAiFormFields(options(), defaultModel_), cancelFlag());
    return finishAnswer(response, parseOpenAiResult, start);
  }

 private:
  const char* providerName_;
  std::string url_;
  std::string_view defaultModel_;
};

}  // namespace

std::unique_ptr<CloudStt> makeOpenAiStt(core::Clock& clock) {
  return std::make_unique<OpenAiShapedStt>(clock, "OpenAI", openAiTranscriptionUrl(), kOpenAiDefaultModel);
}

std::unique_ptr<CloudStt> makeGroqStt(core::Clock& clock) {
  return std::make_unique<OpenAiShapedStt>(clock, "Groq", groqTranscriptionUrl(), kGroqDefaultModel);
}

}  // namespace velquarin::stt
