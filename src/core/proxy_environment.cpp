/*
 * Decides how one connection reaches its URL: the environment first, then the desktop's proxy
 * settings. environmentRoute takes the first set variable and lets no_proxy turn the route direct
 * through noProxyExcludes. Otherwise it parses the value with parseProxyUrl. resolveProxyRoute
 * runs the desktop lookup on a detached thread and waits under a deadline and a cancel flag. The
 * naming helpers show a route or trouble as host and port, never its credentials.
 */
#include "core/proxy_environment.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "core/desktop_proxy.h"
#include "core/secret_redaction.h"
#include "core/text.h"

namespace velquarin::core {
namespace {

// ASCII only, so the result does not depend on the C locale.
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
  // An empty value is treated like an unset one, so the search goes on to the next name.
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// A dotted IPv4 address, optionally with "/bits".
std::optional<std::uint32_t> ipv4(std::string_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  while (parts < 4) {
    std::size_t digits = 0;
    unsigned value = 0;
    // At most three digits per part: in "1234.0.0.1" the fourth digit is left over and fails the
    // dot test below.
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
  // Anything after the fourth part, a "/bits" suffix included, makes it no address; ipv4Matches
  // strips the suffix first.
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
  // A longer host matches only at a label edge: "example.com" matches "a.example.com", where a dot
  // precedes it, but not "badexample.com".
  if (entry.size() == host.size()) return equalsIgnoringCase(entry, host);
  return entry.size() < host.size() && host[host.size() - entry.size() - 1] == '.' &&
         equalsIgnoringCase(entry, host.substr(host.size() - entry.size()));
}

}  // namespace

bool noProxyExcludes(std::string_view noProxy, std::string_view host) {
  if (noProxy == "*") return true;
  const auto address = ipv4(host);
  const bool ipv6 = host.find(':') != std::string_view::npos;
  // A trailing dot of a fully qualified name is dropped, so "example.com." compares like
  // "example.com".
  if (!address && !ipv6 && !host.empty() && host.back() == '.') host.remove_suffix(1);
  while (!noProxy.empty()) {
    // An entry runs up to the next comma or blank; consecutive separators yield empty entries,
    // which are skipped.
    std::size_t end = 0;
    while (end < noProxy.size() && noProxy[end] != ',' && !isBlank(noProxy[end])) ++end;
    std::string_view entry = noProxy.substr(0, end);
    noProxy.remove_prefix(end);
    if (!noProxy.empty()) noProxy.remove_prefix(1);
    if (entry.empty()) continue;
    // An IPv4 host is matched by address and prefix, an IPv6 host only by exact text with the
    // entry's brackets removed, and a name by hostMatches.
    if (address ? ipv4Matches(*address, entry)
        : ipv6  ? equalsIgnoringCase(
                      entry.front() == '[' && entry.back() == ']' ? entry.substr(1, entry.size() - 2) : entry, host)
               : hostMatches(host, entry)) {
      return true;
    }
  }
  return false;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a complete escape with two hex digits is decoded; "%zz" or a trailing "%" is copied as
    // it is.
    if (text[i] == '%' && i + 2 < text.size() && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string troubleWords(ProxyTrouble::Kind kind, int status) {
  switch (kind) {
    case ProxyTrouble::Kind::silent: return "did not answer";
    case ProxyTrouble::Kind::refused:
      // A status of 0 means none was received, and the parenthesis is left out.
      return "refused the tunnel" + (status > 0 ? " (HTTP " + std::to_string(status) + ")" : std::string());
    case ProxyTrouble::Kind::credentials:
      return "asks for a user name and password (HTTP " + std::to_string(status) + ")";
    case ProxyTrouble::Kind::unreachable: break;
  }
  return "could not be reached";
}

}  // namespace

std::string ProxyRoute::address() const {
  if (host.empty()) return "(no readable address)";
  // An IPv6 host contains colons and gets brackets so the port stays separable.
  const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shownHost + ":" + std::to_string(port);
}

std::string proxyName(const ProxyRoute& route) {
  return "the proxy " + route.address() + " (from " + route.source + ")";
}

std::string proxyName(const ProxyTrouble& trouble) {
  return "the proxy " + trouble.address + " (from " + trouble.source + ")";
}

std::string describeProxyTrouble(const ProxyTrouble& trouble) {
  return proxyName(trouble) + " " + troubleWords(trouble.kind, trouble.status);
}

ProxyTrouble proxyTrouble(const ProxyRoute& route, ProxyTrouble::Kind kind, int status) {
  return ProxyTrouble{kind, route.address(), route.source, status};
}

std::optional<ProxyRoute> parseProxyUrl(std::string_view proxyUrl, std::string source) {
  ProxyRoute route;
  route.source = std::move(source);
  std::string_view rest = proxyUrl;
  route.scheme = "http";
  if (const auto colon = rest.find("://"); colon != std::string_view::npos) {
    route.scheme.clear();
    for (char c : rest.substr(0, colon)) route.scheme += lower(c);
    rest.remove_prefix(colon + 3);
  }
  // Any path, query or fragment is cut off before host and port are read.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Credentials end at the last "@" of the authority.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = rest.substr(0, at);
    // The user name ends at the first colon, so a password may contain colons; with no colon the
    // password stays empty.
    const auto colon = credentials.find(':');
    route.user = percentDecoded(credentials.substr(0, colon));
    if (colon != std::string_view::npos) route.password = percentDecoded(credentials.substr(colon + 1));
    // Whatever later quotes the proxy's answer or a header keeps the password out.
    registerSecret(route.password);
    rest.remove_prefix(at + 1);
  }
  std::string_view port;
  // A bracketed host is an IPv6 literal whose colons must not be read as the port separator; after
  // "]" only ":port" or the end may follow.
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    route.host = std::string(rest.substr(1, close - 1));
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return std::nullopt;
      port = rest.substr(close + 2);
    }
  } else {
    const auto colon = rest.find(':');
    route.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (route.host.empty()) return std::nullopt;
  if (port.empty()) {
    route.port = route.scheme == "https" ? 443 : 1080;
  } else {
    unsigned value = 0;
    for (char c : port) {
      // Checking before multiplying stops the loop once the value passes 65535, so a long digit
      // string cannot overflow.
      if (c < '0' || c > '9' || value > 65535) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    route.port = static_cast<std::uint16_t>(value);
  }
  route.url = std::string(proxyUrl);
  return route;
}

std::string proxyAddress(std::string_view proxyUrl) {
  const auto route = parseProxyUrl(proxyUrl, {});
  return route ? route->address() : std::string();
}

const char* processEnvironment(const char* name) { return std::getenv(name); }

std::optional<ProxyRoute> environmentRoute(const ParsedUrl& url, const EnvironmentLookup& lookup) {
  if (!url.valid) return std::nullopt;
  // libcurl never takes HTTP_PROXY in capitals: a web server's CGI sets it
  // from a request header.
  const char* const names[] = {url.secure ? "https_proxy" : "http_proxy", url.secure ? "HTTPS_PROXY" : nullptr,
                               "all_proxy", "ALL_PROXY"};
  const char* named = nullptr;
  const char* value = nullptr;
  // The first set name in order wins; the null slot stands in for the capital HTTP_PROXY that
  // plain http never reads.
  for (const char* name : names) {
    if (name == nullptr) continue;
    if ((value = setValue(lookup, name)) != nullptr) {
      named = name;
      break;
    }
  }
  if (value == nullptr) return std::nullopt;
  // A route with an empty url is direct; its source still names the variable that was chosen.
  ProxyRoute direct;
  direct.source = named;
  const char* noProxy = setValue(lookup, "no_proxy");
  if (noProxy == nullptr) noProxy = setValue(lookup, "NO_PROXY");
  // An excluded host gets the direct route, not nothing, so resolveProxyRoute does not go on to
  // ask the desktop.
  if (noProxy != nullptr && noProxyExcludes(noProxy, url.host)) return direct;
  auto route = parseProxyUrl(value, named);
  if (!route) {
    // Not a proxy URL: libcurl refuses it too, and the failure names the variable.
    direct.url = value;
    return direct;
  }
  return route;
}

std::optional<ProxyRoute> environmentProxy(const ParsedUrl& url, const EnvironmentLookup& lookup) {
  auto route = environmentRoute(url, lookup);
  if (!route || route->direct()) return std::nullopt;
  return route;
}

std::optional<ProxyRoute> environmentProxy(const ParsedUrl& url) { return environmentProxy(url, processEnvironment); }

namespace {

// A desktop lookup on a thread of its own: a PAC file that never arrives
// holds it, and nothing can interrupt it, so a lookup that outlives its wait
// is left to finish on its own and its answer goes to nobody.
struct DesktopLookupJob {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  ProxyRouteAnswer answer;
};

}  // namespace

ProxyRouteAnswer resolveProxyRoute(const ParsedUrl& url, std::chrono::milliseconds limit,
                                   const std::atomic<bool>* cancel) {
  // Any environment answer, a direct one included, ends the search before the desktop is asked.
  if (auto route = environmentRoute(url, processEnvironment)) return {std::move(*route), {}};
  const ProxyDesktop desktop = proxyDesktop(processEnvironment);
  if (desktop == ProxyDesktop::none) return {};
  const std::string source = desktopProxySource(desktop, processEnvironment);
  // Shared ownership keeps the job alive for the thread after this function has returned on a
  // timeout or a cancel.
  auto job = std::make_shared<DesktopLookupJob>();
  std::thread([job, target = transportUrl(url), desktop, source] {
    ProxyRouteAnswer answer;
    // Every exception is caught in the thread, since one escaping a std::thread would terminate
    // the program.
    try {
      answer.route = desktopProxyRoute(target, desktop, source);
    } catch (const std::exception& e) {
      answer.error = "the proxy settings of " + source + " could not be read: " + e.what();
    } catch (...) {
      answer.error = "the proxy settings of " + source + " could not be read";
    }
    std::lock_guard lock(job->mutex);
    job->answer = std::move(answer);
    job->done = true;
    job->finished.notify_all();
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(job->mutex);
  while (!job->done) {
    // The cancel flag and the deadline are checked before each wait, so either ends the call
    // within one slice.
    if (cancel != nullptr && cancel->load()) return {{}, std::string(kCancelledError)};
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return {{},
              "the proxy settings of " + source + " gave no answer within " + std::to_string(limit.count()) + " ms"};
    }
    // Slices of at most 100 ms bound that delay; looping on done also covers spurious wakeups.
    job->finished.wait_for(
        lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
  return std::move(job->answer);
}

}  // namespace velquarin::core
