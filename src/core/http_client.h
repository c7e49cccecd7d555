// Blocking HTTPS client: one request per call, fixed time-outs, an optional
// cancel flag, and no exceptions for network failures.
//
// main() holds an HttpClientLifetime, so the libraries are set up before any
// thread is created; tests call initHttpClient().
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/multipart.h"

namespace velquarin::core {

// An exchange that broke down at the proxy its route named, not at the
// server: the proxy could not be reached (refused, or its name not found),
// it took the connection and never answered, it refused the tunnel, or it
// asked for credentials it was not given or did not accept.
struct ProxyTrouble {
  enum class Kind { unreachable, silent, refused, credentials };
  Kind kind = Kind::unreachable;
  std::string address;  // "host:port", without the credentials a proxy URL may carry
  std::string source;   // where the route came from: the variable ("https_proxy"), "GNOME", "KDE", "PAC"
  int status = 0;       // the proxy's answer to the tunnel request, when it gave one
};

struct HttpResponse {
  // 0 when the exchange failed (then `error` says why). Every status the
  // server sends, 4xx and 5xx included, counts as a finished exchange.
  int status = 0;
  // Response header lines of the final answer ("Name: value"), in order.
  std::vector<std::string> headers;
  // The body as bytes, decompressed; empty on failure.
  std::string body;
  // Empty on success; "malformed URL", "header contains a line break",
  // "request cancelled", or the transport library's text.
  std::string error;
  // Set when the failure was the proxy's.
  std::optional<ProxyTrouble> proxyTrouble;

  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

struct ParsedUrl {
  std::string host;        // without brackets for an IPv6 literal
  std::string path = "/";  // path with its query; "/" when both are empty
  std::uint16_t port = 0;  // the scheme's default when the URL names none
  bool secure = false;     // https (or wss)
  bool valid = false;
};

// "wss://" becomes "https://" and "ws://" becomes "http://" (lower case
// only); http and https are accepted in any case. Credentials in the URL,
// control characters, blanks and bad ports make it invalid.
ParsedUrl parseUrl(const std::string& url);

// The URL a transport library is given for a parsed URL: scheme, host, the
// port when it is not the default, and the path.
std::string transportUrl(const ParsedUrl& url);

// Sets up the network libraries and ignores SIGPIPE (a peer that resets a
// connection must not end the program). Idempotent; call it before any
// thread starts.
void initHttpClient();

// The network libraries for the life of the program: initHttpClient() when
// made, the libraries' clean-up when destroyed. main() holds one, made before
// any thread starts and destroyed after every thread has ended.
class HttpClientLifetime {
 public:
  HttpClientLifetime();
  ~HttpClientLifetime();
  HttpClientLifetime(const HttpClientLifetime&) = delete;
  HttpClientLifetime& operator=(const HttpClientLifetime&) = delete;
};

// Headers are whole lines ("Name: value") without line end. A line holding
// CR, LF or NUL would let a value start a header of its own: such a request
// is refused before anything is sent.
bool headerLinesAreSafe(const std::vector<std::string>& headers);
inline constexpr std::string_view kUnsafeHeaderError = "header contains a line break";
inline constexpr std::string_view kMalformedUrlError = "malformed URL";
inline constexpr std::string_view kCancelledError = "request cancelled";

// The most an answer body (after decompression) or a WebSocket message may
// hold; ample for any transcript or listing, and a bound on what a small
// compressed reply can grow into.
inline constexpr std::size_t kMaxAnswerBytes = 16u * 1024u * 1024u;
inline constexpr std::string_view kAnswerTooLargeError = "answer too large";

// Strips trailing CR, LF, blanks and full stops from a library's error text.
std::string trimErrorText(std::string text);

// `cancel` may be null. Setting it from another thread ends the request
// within about 100 ms with status 0. Redirects are never followed: a 3xx is
// returned as it came.
HttpResponse httpRequest(std::string_view method, const std::string& url, const std::vector<std::string>& headers,
                         const std::string& body, const std::atomic<bool>* cancel);

HttpResponse httpGet(const std::string& url, const std::vector<std::string>& headers,
                     const std::atomic<bool>* cancel = nullptr);

// "Content-Type: " + contentType is appended after the given headers.
HttpResponse httpPost(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                      const std::string& contentType, const std::atomic<bool>* cancel = nullptr);

// A multipart/form-data upload: the file part first, then the text fields.
HttpResponse httpPostMultipart(const std::string& url, const std::vector<std::string>& headers,
                               const std::string& fileFieldName, const std::string& fileName,
                               const std::string& fileContentType, const std::string& fileData,
                               const std::vector<FormField>& fields, const std::atomic<bool>* cancel = nullptr);

}  // namespace velquarin::core
