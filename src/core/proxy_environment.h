// The proxy route of one connection, shared by the HTTP and the WebSocket
// client so that both always take the same way to the same URL.
//
// The environment decides first, as libcurl reads it: for https,
// https_proxy then HTTPS_PROXY (for http only the lower-case http_proxy),
// else all_proxy then ALL_PROXY, unless no_proxy (else NO_PROXY) excludes the
// host. An empty variable counts as unset. When no variable names a proxy,
// the desktop's own settings decide (desktop_proxy.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"

namespace velquarin::core {

struct ProxyRoute {
  // What libcurl is given, credentials included; empty for a direct route.
  std::string url;
  std::string scheme;  // "http", "https", "socks5h", ...
  std::string host;    // without brackets
  std::uint16_t port = 0;
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded; never shown anywhere
  // Where it came from: the variable ("https_proxy"), "GNOME", "KDE" or
  // "PAC" (a PAC file or WPAD the desktop named).
  std::string source;

  bool direct() const { return url.empty(); }
  // "host:port" ("[::1]:3128"), never the credentials.
  std::string address() const;
};

// "the proxy 127.0.0.1:3128 (from https_proxy)"
std::string proxyName(const ProxyRoute& route);
std::string proxyName(const ProxyTrouble& trouble);

// What went wrong at a proxy, in the user's words: "the proxy 127.0.0.1:3128
// (from GNOME) could not be reached", "… did not answer", "… refused the
// tunnel (HTTP 403)", "… asks for a user name and password (HTTP 407)".
std::string describeProxyTrouble(const ProxyTrouble& trouble);
ProxyTrouble proxyTrouble(const ProxyRoute& route, ProxyTrouble::Kind kind, int status = 0);

// A proxy URL ([scheme://][user[:password]@]host[:port][/...]) as a route;
// the scheme defaults to http, the port to 443 for https and 1080 otherwise.
// Nothing when it names no host or a bad port.
std::optional<ProxyRoute> parseProxyUrl(std::string_view proxyUrl, std::string source);

// Reads one environment variable; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;
const char* processEnvironment(const char* name);

// The environment's word on `url`: nothing when no variable names a proxy
// for it (the desktop decides then); a direct route when no_proxy keeps the
// host off the proxy; otherwise the proxy.
std::optional<ProxyRoute> environmentRoute(const ParsedUrl& url, const EnvironmentLookup& lookup);

// The proxy the environment names for `url`, when it is not excluded.
std::optional<ProxyRoute> environmentProxy(const ParsedUrl& url, const EnvironmentLookup& lookup);
std::optional<ProxyRoute> environmentProxy(const ParsedUrl& url);

// Whether a no_proxy list keeps `host` off the proxy: "*" alone excludes
// every host; each entry (separated by commas or blanks) excludes that host
// name and every name under it (a leading dot changes nothing), case aside;
// an IPv4 address entry may carry a /bits suffix.
bool noProxyExcludes(std::string_view noProxy, std::string_view host);

// "host:port" of a proxy URL, without its credentials.
std::string proxyAddress(std::string_view proxyUrl);

// The route, or why none could be found (the desktop's lookup failed or
// gave no answer in time).
struct ProxyRouteAnswer {
  ProxyRoute route;
  std::string error;
};

// The route for one URL ("wss://" is asked as "https://"): the environment,
// then the desktop. Waits at most `limit` for the desktop's answer and ends
// the wait once `cancel` (may be null) is set.
ProxyRouteAnswer resolveProxyRoute(const ParsedUrl& url, std::chrono::milliseconds limit,
                                   const std::atomic<bool>* cancel = nullptr);

}  // namespace velquarin::core
