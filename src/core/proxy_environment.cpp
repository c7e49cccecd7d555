#include "core/proxy_environment.h"

#include <cstdint>
#include <cstdlib>

namespace velquarin::core {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

const char* setValue(const EnvironmentLookup& lookup, const char* name) {
  const char* value = lookup(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// A dotted IPv4 address, optionally with "/bits".
std::optional<std::uint32_t> ipv4(std::string_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text[digits] - '0');
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    address = (address << 8) | value;
    text.remove_prefix(digits);
    if (++parts < 4) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

bool ipv4Matches(std::uint32_t host, std::string_view entry) {
  int bits = 32;
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const std::string_view count = entry.substr(slash + 1);
    if (count.empty() || count.size() > 2) return false;
    bits = 0;
    for (char c : count) {
      if (c < '0' || c > '9') return false;
      bits = bits * 10 + (c - '0');
    }
    if (bits > 32) return false;
    entry = entry.substr(0, slash);
  }
  const auto network = ipv4(entry);
  if (!network) return false;
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (host & mask) == (*network & mask);
}

bool hostMatches(std::string_view host, std::string_view entry) {
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (entry.size() == host.size()) return equalsIgnoringCase(entry, host);
  return entry.size() < host.size() && host[host.size() - entry.size() - 1] == '.' &&
         equalsIgnoringCase(entry, host.substr(host.size() - entry.size()));
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool noProxyExcludes(std::string_view noProxy, std::string_view host) {
  if (noProxy == "*") return true;
  const auto address = ipv4(host);
  const bool ipv6 = host.find(':') != std::string_view::npos;
  if (!address && !ipv6 && !host.empty() && host.back() == '.') host.remove_suffix(1);
  while (!noProxy.empty()) {
    std::size_t end = 0;
    while (end < noProxy.size() && noProxy[end] != ',' && !isBlank(noProxy[end])) ++end;
    std::string_view entry = noProxy.substr(0, end);
    noProxy.remove_prefix(end);
    if (!noProxy.empty()) noProxy.remove_prefix(1);
    if (entry.empty()) continue;
    if (address ? ipv4Matches(*address, entry)
        : ipv6  ? equalsIgnoringCase(entry.front() == '[' && entry.back() == ']' ? entry.substr(1, entry.size() - 2)
                                                                                : entry,
                                     host)
                : hostMatches(host, entry)) {
      return true;
    }
  }
  return false;
}

std::string proxyAddress(std::string_view proxyUrl) {
  std::string_view rest = proxyUrl;
  std::string_view scheme;
  if (const auto colon = rest.find("://"); colon != std::string_view::npos) {
    scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials end at the last "@" of the authority; they are never shown.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    host = rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1);
    if (close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':') {
      port = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (port.empty()) port = equalsIgnoringCase(scheme, "https") ? "443" : "1080";
  return std::string(host) + ":" + std::string(port);
}

std::optional<EnvironmentProxy> environmentProxy(const ParsedUrl& url, const EnvironmentLookup& lookup) {
  if (!url.valid) return std::nullopt;
  const char* noProxy = setValue(lookup, "no_proxy");
  if (noProxy == nullptr) noProxy = setValue(lookup, "NO_PROXY");
  if (noProxy != nullptr && noProxyExcludes(noProxy, url.host)) return std::nullopt;
  // libcurl never takes HTTP_PROXY in capitals: a web server's CGI sets it
  // from a request header.
  const char* const names[] = {url.secure ? "https_proxy" : "http_proxy", url.secure ? "HTTPS_PROXY" : nullptr,
                               "all_proxy", "ALL_PROXY"};
  for (const char* name : names) {
    if (name == nullptr) continue;
    if (const char* value = setValue(lookup, name)) return EnvironmentProxy{proxyAddress(value), name};
  }
  return std::nullopt;
}

std::optional<EnvironmentProxy> environmentProxy(const ParsedUrl& url) {
  return environmentProxy(url, [](const char* name) -> const char* { return std::getenv(name); });
}

}  // namespace velquarin::core
