#include "app/dialogs/provider_languages.h"

#include <exception>
#include <system_error>
#include <utility>

#include "core/http_client.h"
#include "core/log.h"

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

ProviderLanguages listProviderLanguages(stt::EngineKind, const stt::EngineOptions&, const std::atomic<bool>*) {
  ProviderLanguages result;
  result.error = "this engine publishes no language list";
  return result;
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
