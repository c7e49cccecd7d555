// Asking Deepgram, Azure and Speechmatics which languages a model
// transcribes, for the engine dialog's language list, and the thread that
// does it while the dialog stays responsive.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/dialogs/language_choices.h"
#include "core/engine_options.h"

namespace velquarin::app {

// The result of one listing.
struct ProviderLanguages {
  bool ok = false;         // the provider listed at least one language
  std::string error;       // why not, when !ok
  LanguageRows languages;  // toLanguageChoices of what it listed; empty when !ok
};

// Asks the provider of `kind` with the options the dialog shows now. Never
// throws: a failure of any kind is ok false with its text, which names the
// fields as the dialog labels them and says what to do next. Any thread.
ProviderLanguages listProviderLanguages(stt::EngineKind kind, const stt::EngineOptions& options,
                                        const std::atomic<bool>* cancel);

// One GET; ok and the body when the provider answered 2xx.
ProviderLanguages getProviderJson(const std::string& url, const std::vector<std::string>& headers,
                                  const std::atomic<bool>* cancel, std::string& body);

// The listing thread of one dialog. At most one listing runs at a time; its
// answer reaches `deliver` through `post` (onto the GUI thread) and only
// while this object lives, so an answer that comes after the dialog closed
// touches nothing. The destructor cancels the request in flight and joins.
class ProviderListing {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using Lister = std::function<ProviderLanguages(stt::EngineKind, const stt::EngineOptions&, const std::atomic<bool>*)>;

  explicit ProviderListing(Post post, Lister lister = listProviderLanguages);
  ~ProviderListing();
  ProviderListing(const ProviderListing&) = delete;
  ProviderListing& operator=(const ProviderListing&) = delete;

  // Joins the previous listing (which has answered by then), then asks anew.
  // GUI thread.
  void start(stt::EngineKind kind, stt::EngineOptions options, std::function<void(ProviderLanguages)> deliver);
  // Cancels the listing in flight and joins its thread. GUI thread.
  void stop();

 private:
  // Lives as long as this object; the posted answer holds it weakly.
  struct Token {};

  Post post_;
  Lister lister_;
  std::shared_ptr<Token> alive_ = std::make_shared<Token>();
  std::atomic<bool> cancel_{false};
  std::thread worker_;
};

}  // namespace velquarin::app
