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
    case CURLE_PROXY: return ProxyTrouble::Kind::unreachable;
    case CURLE_COULDNT_CONNECT:
      if (connectCode == 0) return ProxyTrouble::Kind::unreachable;
      return std::nullopt;
    case CURLE_OPERATION_TIMEDOUT:
      if (connectCode == 0 && headerBytes == 0) return ProxyTrouble::Kind::silent;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Why the request must not go out at all, or empty when it may.
std::string refusalBeforeSending(const ParsedUrl& parsed, const std::vector<std::string>& headers,
                                 const std::optional<ConnectOverride>& override, const std::atomic<bool>* cancel) {
  if (!parsed.valid) return std::string(kMalformedUrlError);
  if (!headerLinesAreSafe(headers)) return std::string(kUnsafeHeaderError);
  if (override && override->hosts.count(parsed.host) == 0) return "no test route for host " + parsed.host;
  if (cancel != nullptr && cancel->load()) return std::string(kCancelledError);
  return {};
}

// The proxy route of this request, or why there is none. Tests route around
// the environment's proxy unless they ask for it.
ProxyRouteAnswer chooseRoute(const ParsedUrl& parsed, const std::optional<ConnectOverride>& override,
                             std::chrono::milliseconds connectLimit, const std::atomic<bool>* cancel) {
  if (override && !override->proxied) return {};
  ProxyRouteAnswer found = resolveProxyRoute(parsed, connectLimit, cancel);
  if (found.error.empty() && override && found.route.direct()) {
    found.error = "no test route for host " + parsed.host + " but through a proxy";
  }
  return found;
}

// What curl writes into while the transfer runs; it must stay where it is
// until the handles are gone.
struct Transfer {
  explicit Transfer(HttpResponse& response) : sink{&response.body}, headerLines(&response.headers) {
    handles.easy = curl_easy_init();
    handles.multi = curl_multi_init();
    if (handles.easy == nullptr || handles.multi == nullptr) throw std::bad_alloc();
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  RequestHandles handles;
  char errorText[CURL_ERROR_SIZE] = {};
  BodySink sink;
  std::vector<std::string>* headerLines;
};

void setSharedOptions(Transfer& transfer, const std::string& target, std::chrono::milliseconds connectLimit) {
  CURL* easy = transfer.handles.easy;
  check(curl_easy_setopt(easy, CURLOPT_URL, target.c_str()));
  check(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  check(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  check(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  check(curl_easy_setopt(easy, CURLOPT_USERAGENT, "Velquarin"));
  check(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  check(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate"));
  check(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  check(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  check(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count())));
  check(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorText));
  check(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody));
  check(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer.sink));
  check(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader));
  check(curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.headerLines));
}

void setHeaderLines(Transfer& transfer, const std::vector<std::string>& headers) {
  RequestHandles& handles = transfer.handles;
  for (const auto& line : headers) handles.headers = appendOrThrow(handles.headers, curlHeaderLine(line));
  // The body goes out at once, as built, without waiting for a 100 Continue.
  handles.headers = appendOrThrow(handles.headers, "Expect:");
  check(curl_easy_setopt(handles.easy, CURLOPT_HTTPHEADER, handles.headers));
}

void setMethodAndBody(CURL* easy, std::string_view method, const std::string& body) {
  if (method == "GET" && body.empty()) {
    check(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    return;
  }
  check(curl_easy_setopt(easy, CURLOPT_POST, 1L));
  check(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())));
  check(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data()));
  if (method != "POST") {
    const std::string verb(method);
    check(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str()));  // curl copies it
  }
}

// A test's host goes to its loopback fake, whose certificate the test CA signs.
void setTestRoute(Transfer& transfer, const ParsedUrl& parsed, const ConnectOverride& override) {
  CURL* easy = transfer.handles.easy;
  const auto port = override.hosts.at(parsed.host);
  transfer.handles.connectTo = appendOrThrow(nullptr, parsed.host + "::127.0.0.1:" + std::to_string(port));
  check(curl_easy_setopt(easy, CURLOPT_CONNECT_TO, transfer.handles.connectTo));
  const std::string caFile = override.caFile.string();
  check(curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str()));
  check(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));
  check(curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, caFile.c_str()));
}

// A peer that sends a byte now and then never stalls; the deadline ends it
// anyway, later by the body's time at the slowest upload rate.
std::chrono::milliseconds requestDeadline(std::chrono::milliseconds answerDeadline, std::size_t bodyBytes) {
  return answerDeadline +
         std::chrono::seconds((bodyBytes + kSlowestUploadBytesPerSecond - 1) / kSlowestUploadBytesPerSecond);
}

struct TransferEnd {
  CURLcode result = CURLE_OK;
  std::string failure;  // empty when the whole answer came
  long headerBytes = 0;
};

// Drives the transfer in slices until it ends, is cancelled, moves nothing
// for `noProgress`, or passes `deadline`.
TransferEnd runTransfer(Transfer& transfer, std::chrono::milliseconds deadline, std::chrono::milliseconds noProgress,
                        const std::atomic<bool>* cancel) {
  using Clock = std::chrono::steady_clock;
  CURL* easy = transfer.handles.easy;
  CURLM* multi = transfer.handles.multi;
  auto lastProgress = Clock::now();
  const auto deadlineAt = lastProgress + deadline;
  curl_off_t lastMoved = -1;
  TransferEnd end;
  for (;;) {
    int running = 0;
    const CURLMcode status = curl_multi_perform(multi, &running);
    if (status != CURLM_OK) {
      end.failure = curl_multi_strerror(status);
      return end;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE) end.result = message->data.result;
      }
      if (transfer.sink.tooLarge) {
        end.failure = kAnswerTooLargeError;
      } else if (end.result != CURLE_OK) {
        end.failure = transfer.errorText[0] != '\0' ? std::string(transfer.errorText) : curl_easy_strerror(end.result);
      }
      return end;
    }
    if (cancel != nullptr && cancel->load()) {
      end.failure = kCancelledError;
      return end;
    }
    // Any byte sent or received counts as progress; a transfer that moves
    // nothing for the whole stall time ends as timed out.
    curl_off_t sent = 0;
    curl_off_t received = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &end.headerBytes);
    const curl_off_t moved = sent + received + end.headerBytes;
    const auto now = Clock::now();
    if (moved != lastMoved) {
      lastMoved = moved;
      lastProgress = now;
    } else if (now - lastProgress >= noProgress) {
      end.result = CURLE_OPERATION_TIMEDOUT;
      end.failure = "timed out: nothing sent or received for " + durationText(noProgress);
      return end;
    }
    if (now >= deadlineAt) {
      end.result = CURLE_OPERATION_TIMEDOUT;
      end.failure = "timed out: no whole answer within the request deadline of " + durationText(deadline);
      return end;
    }
    curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr);
  }
}

// A failed exchange answers nothing but why, and names the proxy when the
// fault was there.
void reportFailure(HttpResponse& response, CURL* easy, const ProxyRoute& route, TransferEnd end) {
  response.status = 0;
  response.headers.clear();
  response.body.clear();
  response.error = trimErrorText(std::move(end.failure));
  if (route.direct()) return;
  long connectCode = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &end.headerBytes);
  if (auto kind = proxyFault(end.result, connectCode, end.headerBytes)) {
    response.proxyTrouble = proxyTrouble(route, *kind, static_cast<int>(connectCode));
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

HttpResponse httpRequest(std::string_view method, const std::string& url, const std::vector<std::string>& headers,
                         const std::string& body, const std::atomic<bool>* cancel) {
  HttpResponse response;
  const ParsedUrl parsed = parseUrl(url);
  const auto override = currentConnectOverride();
  response.error = refusalBeforeSending(parsed, headers, override, cancel);
  if (!response.error.empty()) return response;
  const TransportTimeouts timeouts = currentTransportTimeouts();
  ProxyRouteAnswer found = chooseRoute(parsed, override, timeouts.connect, cancel);
  if (!found.error.empty()) {
    response.error = std::move(found.error);
    return response;
  }
  const ProxyRoute route = std::move(found.route);

  Transfer transfer(response);
  CURL* easy = transfer.handles.easy;
  setSharedOptions(transfer, transportUrl(parsed), timeouts.connect);
  setHeaderLines(transfer, headers);
  setMethodAndBody(easy, method, body);
  if (override) setTestRoute(transfer, parsed, *override);
  // The route was chosen above, for this request: libcurl reads no proxy
  // variable of its own, so it goes the way the WebSocket client would.
  check(curl_easy_setopt(easy, CURLOPT_PROXY, route.url.c_str()));
  check(curl_easy_setopt(easy, CURLOPT_NOPROXY, ""));

  if (curl_multi_add_handle(transfer.handles.multi, easy) != CURLM_OK) throw std::bad_alloc();
  transfer.handles.added = true;
  TransferEnd end =
      runTransfer(transfer, requestDeadline(timeouts.answerDeadline, body.size()), timeouts.noProgress, cancel);
  if (!end.failure.empty()) {
    reportFailure(response, easy, route, std::move(end));
    return response;
  }
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  response.status = static_cast<int>(code);
  return response;
}

}  // namespace velquarin::core
