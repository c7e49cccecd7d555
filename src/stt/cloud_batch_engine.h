// The frame of the cloud batch engines: each phrase goes whole to a provider
// over HTTPS and its answer becomes one SttResult.
//
// CloudStt holds what the seven engines share: the options and their checks
// at init, the log channel (the provider's name), the abort flag that every
// request of a call takes as its cancel flag, the check of an answer's
// status, the building of the result, and the polling of a job for the
// providers that transcribe in the background. A provider only encodes the
// audio, sends its request and names its parser.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/http_client.h"
#include "stt/provider_protocol.h"
#include "stt/stt_engine.h"

namespace velquarin::stt {

class CloudStt : public IStt {
 public:
  using Clock = std::chrono::steady_clock;

  ~CloudStt() override = default;
  CloudStt(const CloudStt&) = delete;
  CloudStt& operator=(const CloudStt&) = delete;

  // Takes the options; throws EngineSettingError when the key, or for the
  // providers that need one the endpoint, is missing or unusable. Sends nothing.
  void init(const EngineSetup& setup) override;
  // Clears the abort flag, then sends the phrase; failures are logged on the
  // provider's channel and give the empty result.
  SttResult transcribe(const float* samples, std::size_t count) final;
  void abort() override;
  // The provider's name, with the configured model in parentheses when set.
  std::string describe() const override;
  bool usesGpu() const override { return false; }

  virtual bool needsEndpoint() const { return false; }
  virtual const char* providerName() const = 0;

  // How long a job may take, upload and creation included, and the pause
  // before each poll.
  static constexpr std::chrono::seconds kJobLimit{60};
  static constexpr std::chrono::milliseconds kPollInterval{300};

 protected:
  // `clock` times the job limit, the poll pauses and the reported runMs.
  explicit CloudStt(core::Clock& clock);

  // One phrase of at least one sample; `start` is when the call began.
  virtual SttResult transcribeAudio(const float* samples, std::size_t count, Clock::time_point start) = 0;
  // Checks of the provider field at init (the host it makes up); throws
  // std::runtime_error, which init reports as an unusable endpoint.
  virtual void checkOptions() const {}

  const EngineOptions& options() const { return options_; }
  const std::atomic<bool>* cancelFlag() const { return &abortFlag_; }
  bool aborted() const { return abortFlag_.load(); }

  // The body of a 2xx answer; otherwise logs `message` with the transport
  // error (`msg`) or with `http` and `body`, and returns nothing.
  std::optional<std::string> checkResponse(const core::HttpResponse& response, std::string_view message) const;
  // Logs `message` with `msg` = detail; the empty result.
  SttResult fail(std::string_view message, std::string_view detail) const;
  // The result of a transcript; logs "transcribed".
  SttResult finish(const ProviderTranscript& transcript, Clock::time_point start) const;

  using Parser = std::function<ProviderTranscript(const std::string& body, const std::string& language)>;
  // The single-request providers' ending: checkResponse with "transcription
  // failed", then `parse` (given the configured language) and finish; a
  // parser's exception is logged as "response parse failed".
  SttResult finishAnswer(const core::HttpResponse& response, const Parser& parse, Clock::time_point start) const;

  // Returns a result when the job has ended, nothing to poll again.
  using PollStep = std::function<std::optional<SttResult>(const std::string& body)>;
  // Polls `url` until `step` returns a result, the call is aborted (the empty
  // result, no log line) or kJobLimit has passed since `start` ("poll timed
  // out"). A transport failure, 408, 429 or 5xx is polled again; any other
  // status cannot get better and ends it as "transcription failed".
  SttResult pollJob(const std::string& url, const std::vector<std::string>& headers, const std::string& jobId,
                    Clock::time_point start, const PollStep& step) const;

 private:
  void logHttpFailure(std::string_view message, const core::HttpResponse& response) const;

  core::Clock& clock_;
  EngineOptions options_;
  std::string channel_ = "cloudStt";
  bool initialized_ = false;
  std::atomic<bool> abortFlag_{false};
};

// The cloud engine of `kind` (its row in engine_catalog.h), uninitialised;
// nothing for the local kinds and any value outside the nine.
std::unique_ptr<CloudStt> makeCloudStt(EngineKind kind, core::Clock& clock = core::steadyClock());

}  // namespace velquarin::stt
