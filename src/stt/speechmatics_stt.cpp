/*
 * Transcribes each phrase as one Speechmatics batch job: a multipart POST creates the job, its
 * status is polled, and once it reports done the transcript is fetched as plain text. The single
 * headers vector is reused for the create, poll and fetch calls.
 */
#include "stt/speechmatics_stt.h"

#include "core/codecs.h"
#include "stt/assemblyai_protocol.h"
#include "stt/speechmatics_protocol.h"

namespace velquarin::stt {
namespace {

class SpeechmaticsStt final : public CloudStt {
 public:
  explicit SpeechmaticsStt(core::Clock& clock) : CloudStt(clock) {}
  const char* providerName() const override { return "Speechmatics"; }
  bool needsEndpoint() const override { return true; }

 protected:
  // Building the jobs URL runs the region check, so a region that is not one host label makes
  // checkOptions throw.
  void checkOptions() const override { speechmaticsJobsUrl(options()); }

  SttResult transcribeAudio(const float* samples, std::size_t count, Clock::time_point start) override {
    const std::vector<std::string> headers = {speechmaticsAuthHeader(options().apiKey)};
    const auto created =
        checkResponse(core::httpPostMultipart(speechmaticsJobsUrl(options()), headers, "data_file", "utterance.wav",
                                              "audio/wav", core::floatToWav(samples, count),
                                              {{"config", speechmaticsJobConfig(options())}}, cancelFlag()),
                      "job create failed");
    if (!created) return {};
    std::string jobId;
    try {
      // The job id in the create answer is read with the AssemblyAI parser. A parse failure ends
      // the phrase through fail instead of escaping as an exception.
      jobId = parseAssemblyAiJobId(*created);
    } catch (const std::exception& e) {
      return fail("job create parse failed", e.what());
    }

    return pollJob(speechmaticsJobUrl(options(), jobId), headers, jobId, start,
                   [&](const std::string& body) -> std::optional<SttResult> {
                     std::string status;
                     try {
                       status = parseSpeechmaticsJobStatus(body);
                     } catch (const std::exception& e) {
                       return fail("poll parse failed", e.what());
                     }
                     // A rejected job ends with the raw body as detail. Any other status except
                     // done, empty included, returns nullopt to pollJob.
                     if (status == "rejected") return fail("job rejected", body);
                     if (status != "done") return std::nullopt;
                     const auto transcript = checkResponse(
                         core::httpGet(speechmaticsTranscriptUrl(options(), jobId), headers, cancelFlag()),
                         "transcript fetch failed");
                     // A failed transcript fetch gives an empty SttResult rather than a fail
                     // result.
                     if (!transcript) return SttResult{};
                     return finish(plainTextResult(*transcript, options().language), start);
                   });
  }
};

}  // namespace

std::unique_ptr<CloudStt> makeSpeechmaticsStt(core::Clock& clock) { return std::make_unique<SpeechmaticsStt>(clock); }

}  // namespace velquarin::stt
