#include "app/dialogs/provider_languages.h"

#include <exception>
#include <system_error>
#include <utility>

#include "core/http_client.h"
#include "core/log.h"
#include "stt/azure_protocol.h"
#include "stt/deepgram_protocol.h"
#include "stt/provider_protocol.h"
#include "stt/speechmatics_protocol.h"

namespace velquarin::app {

ProviderLanguages getProviderJson(const std::string& url, const std::vector<std::string>& headers,
                                  const std::atomic<bool>* cancel, std::string& body) {
  ProviderLanguages result;
  core::HttpResponse response = core::httpGet(url, headers, cancel);
  if (response.status == 0) {
    result.error = response.error.empty() ? std::string("could not reach the provider") : response.error;
  } else if (response.status < 200 || response.status > 299) {
    result.error = "the provider answered " + std::to_string(response.status);
  } else {
    result.ok = true;
    body = std::move(response.body);
  }
  return result;
}

namespace {

constexpr std::string_view kChannel = "languages";
constexpr int kAzurePageLimit = 10;

bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

// The provider's own entries for the model, or why there are none.
ProviderLanguages askProvider(stt::EngineKind kind, const stt::EngineOptions& options,
                              const std::atomic<bool>* cancel, std::vector<stt::ProviderLanguage>& listed) {
  std::string body;
  switch (kind) {
    case stt::EngineKind::deepgram: {
      if (options.apiKey.empty()) return {false, "enter the API key first", {}};
      ProviderLanguages page = getProviderJson(stt::deepgramModelsUrl(), {stt::deepgramAuthHeader(options.apiKey)},
                                               cancel, body);
      if (page.ok) listed = stt::parseDeepgramLanguages(body, options.model);
      return page;
    }
    case stt::EngineKind::azure: {
      if (options.apiKey.empty() || options.endpoint.empty()) {
        return {false, "enter the key and the resource name first", {}};
      }
      const std::vector<std::string> headers = {stt::azureAuthHeader(options.apiKey)};
      std::string url = stt::azureModelsUrl(options);
      int pages = 0;
      for (; pages < kAzurePageLimit && !url.empty(); ++pages) {
        if (cancelled(cancel)) return {false, std::string(core::kCancelledError), {}};
        ProviderLanguages page = getProviderJson(url, headers, cancel, body);
        if (!page.ok) {
          listed.clear();
          return page;
        }
        for (auto& entry : stt::parseAzureLocales(body)) listed.push_back(std::move(entry));
        // Throws for a next page anywhere but the first page's host over
        // HTTPS: the key goes with every page.
        url = stt::azureNextLink(body, options);
      }
      if (!url.empty()) core::logWarn(kChannel, "stopped paging Azure's base models", core::logField("pages", pages));
      return {true, {}, {}};
    }
    case stt::EngineKind::speechmatics: {
      ProviderLanguages page = getProviderJson(stt::speechmaticsDiscoveryUrl(options), {}, cancel, body);
      if (page.ok) listed = stt::parseSpeechmaticsLanguages(body);
      return page;
    }
    default:
      return {false, "this engine publishes no language list", {}};
  }
}

}  // namespace

ProviderLanguages listProviderLanguages(stt::EngineKind kind, const stt::EngineOptions& options,
                                        const std::atomic<bool>* cancel) {
  try {
    std::vector<stt::ProviderLanguage> listed;
    ProviderLanguages result = askProvider(kind, options, cancel, listed);
    if (!result.ok) return result;
    result.languages = toLanguageChoices(listed);
    if (result.languages.empty()) result = {false, "the provider listed no language for this model", {}};
    core::logInfo(kChannel, "provider languages", core::logField("engine", std::string(stt::engineId(kind))),
                  core::logField("model", options.model), core::logField("count", result.languages.size()),
                  core::logField("ok", result.ok ? "y" : "n"));
    return result;
  } catch (const std::exception& e) {
    return {false, e.what(), {}};
  }
}

ProviderListing::ProviderListing(Post post, Lister lister) : post_(std::move(post)), lister_(std::move(lister)) {}

ProviderListing::~ProviderListing() { stop(); }

void ProviderListing::stop() {
  cancel_ = true;
  if (worker_.joinable()) worker_.join();
}

void ProviderListing::start(stt::EngineKind kind, stt::EngineOptions options,
                            std::function<void(ProviderLanguages)> deliver) {
  if (worker_.joinable()) worker_.join();
  cancel_ = false;
  std::weak_ptr<Token> token = alive_;
  try {
    worker_ = std::thread([this, kind, options = std::move(options), deliver, token]() mutable {
      try {
        ProviderLanguages result;
        try {
          result = lister_(kind, options, &cancel_);
        } catch (const std::exception& e) {
          result = {false, e.what(), {}};
        }
        post_([token, deliver = std::move(deliver), result = std::move(result)]() mutable {
          if (token.lock()) deliver(std::move(result));
        });
      } catch (...) {
        // Nothing to tell: without a posted answer the list keeps its rows.
      }
    });
  } catch (const std::system_error& e) {
    deliver({false, std::string("could not start asking the provider: ") + e.what(), {}});
  }
}

}  // namespace velquarin::app
