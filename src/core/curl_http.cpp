// The HTTP client on libcurl: one easy handle per request, driven by its own
// multi handle in 100 ms slices so that the cancel flag and the stall timer
// are checked while the transfer is in progress.
#include <curl/curl.h>

#include <chrono>
#include <csignal>
#include <mutex>
#include <new>
#include <string>

#include "core/http_client.h"
#include "core/desktop_proxy.h"
#include "core/proxy_environment.h"
#include "core/transport_config.h"

namespace velquarin::core {
namespace {

constexpr int kPollSliceMs = 100;
// The upload rate of a link far slower than any a user dictates over: a
// body's time at it is added to the request deadline.
constexpr std::size_t kSlowestUploadBytesPerSecond = 4096;

std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

struct RequestHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* connectTo = nullptr;
  bool added = false;

  ~RequestHandles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
  }
};

curl_slist* appendOrThrow(curl_slist* list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list, line.c_str());
  if (grown == nullptr) {
    curl_slist_free_all(list);
    throw std::bad_alloc();
  }
  return grown;
}

// curl drops a header written as "Name:" with nothing after the colon; the
// caller asked for it to be sent empty, which curl spells "Name;".
std::string curlHeaderLine(const std::string& line) {
  const auto colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return line;
  if (line.find_first_not_of(" \t", colon + 1) != std::string::npos) return line;
  return line.substr(0, colon) + ";";
}

struct BodySink {
  std::string* body;
  bool tooLarge = false;
};

// Returning less than was given makes curl end the transfer with an error.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  if (bytes > kMaxAnswerBytes - sink.body->size()) {
    sink.tooLarge = true;
    return 0;
  }
  sink.body->append(data, bytes);
  return bytes;
}

size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  auto& lines = *static_cast<std::vector<std::string>*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    lines.clear();  // a new answer starts (after a 100 Continue, say)
  } else if (!line.empty()) {
    lines.push_back(std::move(line));
  }
  return size * count;
}

void check(CURLcode code) {
  if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
}

// Whether a transfer that went through a proxy failed at the proxy: it was
// not found or not connected to, the time ran out before it answered the
// tunnel request (or, for plain http, sent anything at all), or it answered
// the tunnel request with a refusal.
std::optional<ProxyTrouble::Kind> proxyFault(CURLcode code, long connectCode, long headerBytes) {
  // Some proxies answer wrong credentials with 401.
  if (connectCode == 407 || connectCode == 401) return ProxyTrouble::Kind::credentials;
  if (connectCode >= 300) return ProxyTrouble::Kind::refused;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return ProxyTrouble::Kind::unreachable;
    case CURLE_COULDNT_CONNECT:
      if (connectCode == 0) return ProxyTrouble::Kind::unreachable;
      return std::nullopt;
    case CURLE_OPERATION_TIMEDOUT:
      if (connectCode == 0 && headerBytes == 0) return ProxyTrouble::Kind::silent;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

void initHttpClient() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::signal(SIGPIPE, SIG_IGN);
    prepareDesktopProxy();
  });
}

HttpClientLifetime::HttpClientLifetime() { initHttpClient(); }

HttpClientLifetime::~HttpClientLifetime() { curl_global_cleanup(); }

HttpResponse httpRequest(std::string_view method, const std::string& url,
                         const std::vector<std::string>& headers, const std::string& body,
                         const std::atomic<bool>* cancel) {
  HttpResponse response;
  const ParsedUrl parsed = parseUrl(url);
  if (!parsed.valid) {
    response.error = kMalformedUrlError;
    return response;
  }
  if (!headerLinesAreSafe(headers)) {
    response.error = kUnsafeHeaderError;
    return response;
  }
  const auto override = currentConnectOverride();
  if (override && override->hosts.count(parsed.host) == 0) {
    response.error = "no test route for host " + parsed.host;
    return response;
  }
  if (cancel != nullptr && cancel->load()) {
    response.error = kCancelledError;
    return response;
  }
  const TransportTimeouts timeouts = currentTransportTimeouts();
  // Tests route around the environment's proxy unless they ask for it.
  ProxyRoute route;
  if (!override || override->proxied) {
    ProxyRouteAnswer found = resolveProxyRoute(parsed, timeouts.connect, cancel);
    if (!found.error.empty()) {
      response.error = std::move(found.error);
      return response;
    }
    route = std::move(found.route);
    if (override && route.direct()) {
      response.error = "no test route for host " + parsed.host + " but through a proxy";
      return response;
    }
  }

  RequestHandles handles;
  handles.easy = curl_easy_init();
  handles.multi = curl_multi_init();
  if (handles.easy == nullptr || handles.multi == nullptr) throw std::bad_alloc();
  CURL* easy = handles.easy;

  char errorText[CURL_ERROR_SIZE] = {};
  const std::string target = transportUrl(parsed);
  check(curl_easy_setopt(easy, CURLOPT_URL, target.c_str()));
  check(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  check(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  check(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  check(curl_easy_setopt(easy, CURLOPT_USERAGENT, "Velquarin"));
  check(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  check(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate"));
  check(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  check(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  check(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count())));
  check(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText));
  check(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody));
  BodySink sink{&response.body};
  check(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink));
  check(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader));
  check(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response.headers));

  for (const auto& line : headers) handles.headers = appendOrThrow(handles.headers, curlHeaderLine(line));
  // The body goes out at once, as built, without waiting for a 100 Continue.
  handles.headers = appendOrThrow(handles.headers, "Expect:");
  check(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handles.headers));

  if (method == "GET" && body.empty()) {
    check(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  } else {
    check(curl_easy_setopt(easy, CURLOPT_POST, 1L));
    check(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
    check(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data()));
    if (method != "POST") {
      const std::string verb(method);
      check(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str()));  // curl copies it
    }
  }

  if (override) {
    const auto port = override->hosts.at(parsed.host);
    handles.connectTo =
        appendOrThrow(nullptr, parsed.host + "::127.0.0.1:" + std::to_string(port));
    check(curl_easy_setopt(easy, CURLOPT_CONNECT_TO, handles.connectTo));
    const std::string caFile = override->caFile.string();
    check(curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str()));
    check(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));
    check(curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, caFile.c_str()));
  }
  // The route was chosen above, for this request: libcurl reads no proxy
  // variable of its own, so it goes the way the WebSocket client would.
  check(curl_easy_setopt(easy, CURLOPT_PROXY, route.url.c_str()));
  check(curl_easy_setopt(easy, CURLOPT_NOPROXY, ""));

  if (curl_multi_add_handle(handles.multi, easy) != CURLM_OK) throw std::bad_alloc();
  handles.added = true;

  using Clock = std::chrono::steady_clock;
  auto lastProgress = Clock::now();
  // A peer that sends a byte now and then never stalls; this ends it anyway.
  const auto deadline =
      timeouts.answerDeadline + std::chrono::seconds((body.size() + kSlowestUploadBytesPerSecond - 1) /
                                                     kSlowestUploadBytesPerSecond);
  const auto deadlineAt = lastProgress + deadline;
  curl_off_t lastMoved = -1;
  CURLcode result = CURLE_OK;
  std::string failure;
  long headerBytes = 0;
  for (;;) {
    int running = 0;
    const CURLMcode status = curl_multi_perform(handles.multi, &running);
    if (status != CURLM_OK) {
      failure = curl_multi_strerror(status);
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(handles.multi, &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      if (sink.tooLarge) {
        failure = kAnswerTooLargeError;
      } else if (result != CURLE_OK) {
        failure = errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(result);
      }
      break;
    }
    if (cancel != nullptr && cancel->load()) {
      failure = kCancelledError;
      break;
    }
    // Any byte sent or received counts as progress; a transfer that moves
    // nothing for the whole stall time ends as timed out.
    curl_off_t sent = 0;
    curl_off_t received = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes);
    const curl_off_t moved = sent + received + headerBytes;
    const auto now = Clock::now();
    if (moved != lastMoved) {
      lastMoved = moved;
      lastProgress = now;
    } else if (now - lastProgress >= timeouts.noProgress) {
      result = CURLE_OPERATION_TIMEDOUT;
      failure = "timed out: nothing sent or received for " + durationText(timeouts.noProgress);
      break;
    }
    if (now >= deadlineAt) {
      result = CURLE_OPERATION_TIMEDOUT;
      failure = "timed out: no whole answer within the request deadline of " + durationText(deadline);
      break;
    }
    curl_multi_poll(handles.multi, nullptr, 0, kPollSliceMs, nullptr);
  }

  if (!failure.empty()) {
    response.status = 0;
    response.headers.clear();
    response.body.clear();
    response.error = trimErrorText(std::move(failure));
    if (!route.direct()) {
      long connectCode = 0;
      curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes);
      if (auto kind = proxyFault(result, connectCode, headerBytes)) {
        response.proxyTrouble = proxyTrouble(route, *kind, static_cast<int>(connectCode));
      }
    }
    return response;
  }
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  response.status = static_cast<int>(code);
  return response;
}

}  // namespace velquarin::core
