/*
 * Transcribes one phrase with AssemblyAI in three steps. It uploads the audio as WAV, creates a
 * job that names the upload URL, then polls the job URL until the status is "completed" or
 * "error". HTTP failures are logged by checkResponse. A parse error while creating the job is
 * caught and logged. Each path ends in an empty SttResult except a completed job.
 */
#include "stt/assemblyai_stt.h"

#include "core/codecs.h"
#include "stt/assemblyai_protocol.h"

namespace velquarin::stt {
namespace {

class AssemblyAiStt final : public CloudStt {
 public:
  explicit AssemblyAiStt(core::Clock& clock) : CloudStt(clock) {}
  const char* providerName() const override { return "AssemblyAI"; }

 protected:
  SttResult transcribeAudio(const float* samples, std::size_t count, Clock::time_point start) override {
    const std::vector<std::string> headers = {assemblyAiAuthHeader(options().apiKey)};
    // cancelFlag is passed with the request so an abort can stop the upload.
    const auto uploaded = checkResponse(core::httpPost(assemblyAiUploadUrl(), headers, core::floatToWav(samples, count),
                                                       "application/octet-stream", cancelFlag()),
                                        "upload failed");
    // The failure is already logged, so an empty result is returned.
    if (!uploaded) return {};

    // The id is declared outside the try block because the poll after it needs it.
    std::string jobId;
    try {
      // This throws when the upload answer has no upload_url string; the catch below logs it.
      const std::string request = assemblyAiTranscriptRequest(options(), parseAssemblyAiUploadUrl(*uploaded));
      const auto created =
          checkResponse(core::httpPost(assemblyAiTranscriptUrl(), headers, request, "application/json", cancelFlag()),
                        "transcript create failed");
      if (!created) return {};
      jobId = parseAssemblyAiJobId(*created);
    } catch (const std::exception& e) {
      return fail("request failed", e.what());
    }

    // The lambda captures by reference, which holds because pollJob runs it within this call.
    return pollJob(assemblyAiJobUrl(jobId), headers, jobId, start,
                   [&](const std::string& body) -> std::optional<SttResult> {
                     try {
                       const std::string status = parseAssemblyAiStatus(body);
                       // The whole poll body is logged as the detail, with the key removed by
                       // fail.
                       if (status == "error") return fail("transcription failed", body);
                       if (status == "completed")
                         return finish(parseAssemblyAiTranscript(body, options().language), start);
                       // Any other status, including an empty one when "status" is missing, keeps
                       // polling.
                       return std::nullopt;
                     } catch (const std::exception& e) {
                       return fail("poll parse failed", e.what());
                     }
                   });
  }
};

}  // namespace

std::unique_ptr<CloudStt> makeAssemblyAiStt(core::Clock& clock) { return std::make_unique<AssemblyAiStt>(clock); }

}  // namespace velquarin::stt
