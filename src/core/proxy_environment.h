// The proxy that libcurl takes from the environment for a request, so that a
// request that fails there can say so and name it. libcurl still picks and
// uses the proxy itself; this follows its rules: for https, https_proxy then
// HTTPS_PROXY (for http only the lower-case http_proxy), else all_proxy then
// ALL_PROXY, unless no_proxy (else NO_PROXY) excludes the host. An empty
// variable counts as unset.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.h"

namespace velquarin::core {

struct EnvironmentProxy {
  std::string address;   // "host:port"; never the user name or password a proxy URL may carry
  std::string variable;  // the variable that named it ("https_proxy")
};

// Reads one environment variable; null when it is not set.
using EnvironmentLookup = std::function<const char*(const char* name)>;

std::optional<EnvironmentProxy> environmentProxy(const ParsedUrl& url, const EnvironmentLookup& lookup);
// The same from the process environment.
std::optional<EnvironmentProxy> environmentProxy(const ParsedUrl& url);

// Whether a no_proxy list keeps `host` off the proxy: "*" alone excludes
// every host; each entry (separated by commas or blanks) excludes that host
// name and every name under it (a leading dot changes nothing), case aside;
// an IPv4 address entry may carry a /bits suffix.
bool noProxyExcludes(std::string_view noProxy, std::string_view host);

// "host:port" of a proxy URL ([scheme://][user[:password]@]host[:port][/...]);
// the port the scheme implies when none is given (443 for https, else 1080).
std::string proxyAddress(std::string_view proxyUrl);

}  // namespace velquarin::core
