/*
 * Asks a speech provider over HTTP which languages a model transcribes and runs that request off
 * the GUI thread. listProviderLanguages sends each kind to askProvider, which builds the URL and
 * headers, fetches through fetchProviderJson and parses the body. Failures become dialog text in
 * requestFailureText, naming the field to check. The parsed entries become rows through
 * toLanguageChoices, and exceptions become an error result. ProviderListing runs a lister on one
 * worker thread that shares cancel_ with it, posts the answer to the GUI thread, and delivers it
 * only while its token lives.
 */
#include "app/dialogs/provider_languages.h"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "core/http_client.h"
#include "app/dialogs/engine_form.h"
#include "app/dialogs/proxy_words.h"
#include "core/log.h"
#include "core/secret_redaction.h"
#include "stt/cloud_hosts.h"
#include "stt/azure_protocol.h"
#include "stt/deepgram_protocol.h"
#include "stt/provider_protocol.h"
#include "stt/speechmatics_protocol.h"

namespace velquarin::app {

namespace {

// One GET, with what a message in the dialog's words needs besides.
struct Fetched {
  ProviderLanguages result;
  int status = 0;                           // 0: the provider was not reached
  std::string detail;                       // the HTTP client's own text of the failure
  std::string host;                         // where it was asked: a typo in a field shows there
  std::optional<core::ProxyTrouble> proxy;  // the request failed at the environment's proxy
};

std::string hostOf(std::string_view url) {
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  const std::string_view rest = url.substr(start + 3);
  return std::string(rest.substr(0, rest.find_first_of("/?#:")));
}

// Status 0 means no response came. `body` is written only on a 2xx answer; otherwise the caller's
// string is left as it was.
Fetched fetchProviderJson(const std::string& url, const std::vector<std::string>& headers,
                          const std::atomic<bool>* cancel, std::string& body) {
  Fetched fetched;
  ProviderLanguages& result = fetched.result;
  core::HttpResponse response = core::httpGet(url, headers, cancel);
  fetched.status = response.status;
  fetched.detail = response.error;
  fetched.host = hostOf(url);
  fetched.proxy = response.proxyTrouble;
  if (response.status == 0) {
    result.error = response.error.empty() ? std::string("could not reach the provider") : response.error;
  } else if (response.status < 200 || response.status > 299) {
    // For example, 503 gives "the provider answered 503"; askProvider replaces this wording
    // through pageResult, while getProviderJson returns it unchanged.
    result.error = "the provider answered " + std::to_string(response.status);
  } else {
    result.ok = true;
    body = std::move(response.body);
  }
  return fetched;
}

}  // namespace

ProviderLanguages getProviderJson(const std::string& url, const std::vector<std::string>& headers,
                                  const std::atomic<bool>* cancel, std::string& body) {
  return fetchProviderJson(url, headers, cancel, body).result;
}

namespace {

constexpr std::string_view kChannel = "languages";
// Bounds how many Azure next links are followed in one listing.
constexpr int kAzurePageLimit = 10;

// A null pointer means the request cannot be cancelled.
bool cancelled(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

constexpr std::string_view kAgain = "then open the list again";
constexpr std::string_view kAzureResource = "the resource name on the Advanced page";
constexpr std::string_view kSpeechmaticsRegion = "the region on the Advanced page";

std::string providerName(stt::EngineKind kind) { return engineName(stt::describeEngine(kind)); }

std::string withDetail(std::string text, const std::string& detail) {
  // ("could not reach X", "timed out") gives "could not reach X (timed out)".
  return detail.empty() ? text : text + " (" + detail + ")";
}

// The field whose value makes up the provider's host, the likeliest cause
// when the host cannot be reached or does not know the request.
std::string_view hostField(stt::EngineKind kind) {
  if (kind == stt::EngineKind::azure) return kAzureResource;
  if (kind == stt::EngineKind::speechmatics) return kSpeechmaticsRegion;
  return {};
}

// A request that failed, in the dialog's words: what failed, what to check,
// then the HTTP client's own text.
std::string requestFailureText(stt::EngineKind kind, const Fetched& page) {
  const std::string name = providerName(kind);
  const std::string field(hostField(kind));
  // Order of cases: unreachable through a proxy, unreachable otherwise, key refused (401/403),
  // unknown host field (404), then any other status as a later retry. For example, Azure answering
  // 404 gives "<name> answered 404 — check the resource name on the Advanced page, then open the
  // list again".
  if (page.status == 0) {
    if (page.proxy) {
      return withDetail("could not reach " + name + ": " + proxyTroubleText(*page.proxy) + " \u2014 check the proxy, " +
                            std::string(kAgain),
                        page.detail);
    }
    const std::string check =
        field.empty() ? std::string("the network connection") : field + " and the network connection";
    const std::string where = page.host.empty() ? std::string() : " at " + page.host;
    return withDetail("could not reach " + name + where + " \u2014 check " + check + ", " + std::string(kAgain),
                      page.detail);
  }
  const std::string answered = name + " answered " + std::to_string(page.status);
  // Speechmatics is asked without a key.
  if ((page.status == 401 || page.status == 403) && kind != stt::EngineKind::speechmatics) {
    return answered + ": it refused the API key \u2014 check the API key" + (field.empty() ? "" : " and " + field) +
           ", " + std::string(kAgain);
  }
  if (page.status == 404 && !field.empty()) return answered + " \u2014 check " + field + ", " + std::string(kAgain);
  return answered + " \u2014 open the list again later" +
         (kind == stt::EngineKind::speechmatics ? ", or choose the other region on the Advanced page" : "");
}

// The page's result: as it came when it succeeded, in the dialog's words when not.
ProviderLanguages pageResult(stt::EngineKind kind, Fetched page) {
  // A successful page passes through unchanged; only a failed one gets the provider-specific text.
  if (!page.result.ok) page.result.error = requestFailureText(kind, page);
  return page.result;
}

// The provider's own entries for the model, or why there are none.
ProviderLanguages askProvider(stt::EngineKind kind, const stt::EngineOptions& options, const std::atomic<bool>* cancel,
                              std::vector<stt::ProviderLanguage>& listed) {
  std::string body;
  // A key typed into the dialog but not yet confirmed is a secret already.
  core::registerSecret(options.apiKey);
  switch (kind) {
    case stt::EngineKind::deepgram: {
      // Fields in order: ok, error, languages.
      if (options.apiKey.empty()) return {false, "enter the API key first", {}};
      ProviderLanguages page = pageResult(
          kind, fetchProviderJson(stt::deepgramModelsUrl(), {stt::deepgramAuthHeader(options.apiKey)}, cancel, body));
      if (page.ok) listed = stt::parseDeepgramLanguages(body, options.model);
      return page;
    }
    case stt::EngineKind::azure: {
      if (options.apiKey.empty() || options.endpoint.empty()) {
        return {false, "enter the API key, and " + std::string(kAzureResource) + ", first", {}};
      }
      // The resource name is checked before any URL is built from it.
      if (!stt::isDnsLabel(options.endpoint)) {
        return {false,
                std::string(kAzureResource) + " must be " + resourceNameRule() + " \u2014 correct it, " +
                    std::string(kAgain),
                {}};
      }
      const std::vector<std::string> headers = {stt::azureAuthHeader(options.apiKey)};
      std::string url = stt::azureModelsUrl(options);
      int pages = 0;
      // Follows next links until none is left or the page limit is hit, checking for cancellation
      // before each request.
      for (; pages < kAzurePageLimit && !url.empty(); ++pages) {
        if (cancelled(cancel)) return {false, std::string(core::kCancelledError), {}};
        ProviderLanguages page = pageResult(kind, fetchProviderJson(url, headers, cancel, body));
        if (!page.ok) {
          // A failed page drops the entries already gathered, so a partial list is never returned.
          listed.clear();
          return page;
        }
        // Azure locales are parsed without the model, unlike Deepgram's parse.
        for (auto& entry : stt::parseAzureLocales(body)) listed.push_back(std::move(entry));
        // Throws for a next page anywhere but the first page's host over
        // HTTPS: the key goes with every page.
        url = stt::azureNextLink(body, options);
      }
      // Reaching the limit with a link still pending keeps the pages gathered so far and only logs
      // a warning.
      if (!url.empty()) core::logWarn(kChannel, "stopped paging Azure's base models", core::logField("pages", pages));
      // Success with empty rows; listProviderLanguages turns `listed` into rows.
      return {true, {}, {}};
    }
    case stt::EngineKind::speechmatics: {
      // Sent with no headers at all.
      ProviderLanguages page =
          pageResult(kind, fetchProviderJson(stt::speechmaticsDiscoveryUrl(options), {}, cancel, body));
      if (page.ok) listed = stt::parseSpeechmaticsLanguages(body);
      return page;
    }
    default: return {false, "this engine publishes no language list", {}};
  }
}

}  // namespace

ProviderLanguages listProviderLanguages(stt::EngineKind kind, const stt::EngineOptions& options,
                                        const std::atomic<bool>* cancel) {
  try {
    std::vector<stt::ProviderLanguage> listed;
    // A failure returns askProvider's text directly, with no rows and no log line.
    ProviderLanguages result = askProvider(kind, options, cancel, listed);
    if (!result.ok) return result;
    result.languages = toLanguageChoices(listed);
    // Rows can be empty even when entries came back, if every code was empty.
    if (result.languages.empty()) result = {false, "the provider listed no language for this model", {}};
    core::logInfo(kChannel, "provider languages", core::logField("engine", std::string(stt::engineId(kind))),
                  core::logField("model", options.model), core::logField("count", result.languages.size()),
                  core::logField("ok", result.ok ? "y" : "n"));
    return result;
  } catch (const std::exception& e) {
    return {false,
            withDetail(providerName(kind) + "'s answer could not be read \u2014 open the list again later", e.what()),
            {}};
  }
}

ProviderListing::ProviderListing(Post post, Lister lister) : post_(std::move(post)), lister_(std::move(lister)) {}

ProviderListing::~ProviderListing() { stop(); }

// Sets the flag the lister polls, then blocks until the worker returns. cancel_ stays set until
// the next start.
void ProviderListing::stop() {
  cancel_ = true;
  if (worker_.joinable()) worker_.join();
}

void ProviderListing::start(stt::EngineKind kind, stt::EngineOptions options,
                            std::function<void(ProviderLanguages)> deliver) {
  // Waits for any earlier worker first, so two workers never share cancel_; without a prior stop
  // this can block the GUI thread until that listing ends.
  if (worker_.joinable()) worker_.join();
  // Reset only after the join, so a cancel set by stop still reached the old worker.
  cancel_ = false;
  // The posted closure keeps only a weak reference: once this object is destroyed, alive_ is gone,
  // lock() fails and deliver is skipped.
  std::weak_ptr<Token> token = alive_;
  try {
    // Capturing this is valid because the destructor joins the worker before any member is
    // destroyed.
    worker_ = std::thread([this, kind, options = std::move(options), deliver, token]() mutable {
      try {
        ProviderLanguages result;
        try {
          result = lister_(kind, options, &cancel_);
        } catch (const std::exception& e) {
          // An exception thrown by a substituted lister becomes an error result rather than ending
          // the thread.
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
    // When no thread can be created, deliver runs at once on the calling thread rather than
    // through post_.
    deliver({false, std::string("could not start asking the provider: ") + e.what(), {}});
  }
}

}  // namespace velquarin::app
