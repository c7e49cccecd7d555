/*
 * Provides the base for batch cloud engines. init checks the settings and registers the key for
 * redaction. transcribe clears the abort flag and hands the samples to the subclass's
 * transcribeAudio. Helpers check HTTP answers, log failures with the key removed, turn a
 * ProviderTranscript into an SttResult, and poll a job until the limit. Every failure path logs
 * and returns an empty SttResult. transcribe returns nothing until init has succeeded.
 */
#include "stt/cloud_batch_engine.h"

#include <stdexcept>
#include <thread>

#include "core/log.h"
#include "core/proxy_environment.h"
#include "core/secret_redaction.h"
#include "stt/engine_catalog.h"

namespace velquarin::stt {

CloudStt::CloudStt(core::Clock& clock) : clock_(clock) {}

void CloudStt::init(const EngineSetup& setup) {
  // The flag is cleared first, so an init that throws leaves the engine unable to transcribe.
  initialized_ = false;
  options_ = setup.options;
  channel_ = providerName();
  // The key is registered before any check, so every later log line can redact it.
  core::registerSecret(options_.apiKey);
  using Setting = EngineSettingError::Setting;
  if (options_.apiKey.empty()) {
    throw EngineSettingError(Setting::apiKey, true,
                             std::string(providerName()) + ": no API key \u2014 set it in the engine dialog");
  }
  if (needsEndpoint() && options_.endpoint.empty()) {
    throw EngineSettingError(
        Setting::endpoint, true,
        std::string(providerName()) + ": no endpoint \u2014 the key does not say where to send the audio");
  }
  try {
    checkOptions();
  } catch (const std::exception& e) {
    // Any error from checkOptions is reported against the endpoint setting, prefixed with the
    // provider's name.
    throw EngineSettingError(Setting::endpoint, false, std::string(providerName()) + ": " + e.what());
  }
  core::logInfo(channel_, "initialized", core::logField("model", options_.model),
                core::logField("language", options_.language.empty() ? std::string("auto") : options_.language));
  initialized_ = true;
}

SttResult CloudStt::transcribe(const float* samples, std::size_t count) {
  // Only an abort that arrives during this call cancels it; the application
  // repeats its abort until the transcriber has left.
  abortFlag_ = false;
  // Without a successful init, or with null or zero samples, no request is made.
  if (!initialized_ || samples == nullptr || count == 0) return {};
  return transcribeAudio(samples, count, clock_.now());
}

void CloudStt::abort() { abortFlag_ = true; }

std::string CloudStt::describe() const {
  std::string name = providerName();
  if (!options_.model.empty()) name += " (" + options_.model + ")";
  return name;
}

void CloudStt::logHttpFailure(std::string_view message, const core::HttpResponse& response) const {
  core::logError(channel_, message, core::logField("http", response.status),
                 core::logField("body", withoutKey(response.body, options_.apiKey)));
}

std::optional<std::string> CloudStt::checkResponse(const core::HttpResponse& response, std::string_view message) const {
  if (!response.error.empty()) {
    // A request that broke down at the proxy names the proxy.
    const std::string error = response.proxyTrouble
                                  ? core::describeProxyTrouble(*response.proxyTrouble) + ": " + response.error
                                  : response.error;
    core::logError(channel_, message, core::logField("msg", withoutKey(error, options_.apiKey)));
    return std::nullopt;
  }
  // Only a 2xx status yields the body; redirects and errors are logged as failures.
  if (response.status >= 200 && response.status <= 299) return response.body;
  logHttpFailure(message, response);
  return std::nullopt;
}

SttResult CloudStt::fail(std::string_view message, std::string_view detail) const {
  core::logError(channel_, message, core::logField("msg", withoutKey(std::string(detail), options_.apiKey)));
  return {};
}

SttResult CloudStt::finish(const ProviderTranscript& transcript, Clock::time_point start) const {
  SttResult result;
  result.text = transcript.text;
  result.language = transcript.language;
  result.confidence = transcript.confidence;
  // Cloud answers give no log probability, so it is fixed at 0.
  result.logProb = 0.0f;
  // The run time counts from the start passed in by transcribe, so it includes the upload and
  // every poll.
  const auto runMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start).count();
  core::logInfo(channel_, "transcribed", core::logField("chars", transcript.text.size()),
                core::logField("confidence", transcript.confidence), core::logField("runMs", runMs));
  return result;
}

SttResult CloudStt::finishAnswer(const core::HttpResponse& response, const Parser& parse,
                                 Clock::time_point start) const {
  const auto body = checkResponse(response, "transcription failed");
  if (!body) return {};
  try {
    return finish(parse(*body, options_.language), start);
  } catch (const std::exception& e) {
    return fail("response parse failed", e.what());
  }
}

SttResult CloudStt::pollJob(const std::string& url, const std::vector<std::string>& headers, const std::string& jobId,
                            Clock::time_point start, const PollStep& step) const {
  for (;;) {
    if (aborted()) return {};
    // At the limit, not a poll past it: at most kJobLimit / kPollInterval polls.
    if (clock_.now() - start >= kJobLimit) return fail("poll timed out", jobId);
    clock_.sleepFor(kPollInterval, [this] { return aborted(); });
    // This second check ensures that an abort arriving during the sleep sends no further request.
    if (aborted()) return {};
    const core::HttpResponse response = core::httpGet(url, headers, cancelFlag());
    // A transport error is retried without logging until the time limit or an abort.
    if (!response.error.empty()) continue;
    if (response.status != 200) {
      // Statuses 408 and 429, any 5xx, and any non-200 status below 400 are retried. Other 4xx
      // statuses end the job: 503 polls again, while 404 is logged and returns empty.
      const bool retry =
          response.status == 408 || response.status == 429 || response.status >= 500 || response.status < 400;
      if (retry) continue;
      logHttpFailure("transcription failed", response);
      return {};
    }
    // The step returns nullopt to keep polling, or a result to end the job.
    if (auto done = step(response.body)) return std::move(*done);
  }
}

std::unique_ptr<CloudStt> makeCloudStt(EngineKind kind, core::Clock& clock) {
  const auto make = engineOps(kind).makeCloud;
  // An engine kind without a cloud factory yields nullptr.
  return make ? make(clock) : nullptr;
}

}  // namespace velquarin::stt
