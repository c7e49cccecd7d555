/*
 * Holds the HTTP client's request-independent parts: URL parsing and rebuilding, header lookup and
 * checks, error-text trimming, and the GET, POST and multipart wrappers, each of which only adds
 * headers or a body before handing off to httpRequest. parseUrl turns ws and wss into http and
 * https, and it rejects anything doubtful by returning early with valid still false. transportUrl
 * turns a valid result back into a URL string.
 */
#include "core/http_client.h"

#include "core/multipart.h"

#include <algorithm>
#include <charconv>

namespace velquarin::core {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Lowering is ASCII-only: bytes outside A–Z compare unchanged, so the locale never
           // affects header names or schemes.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool isIpv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& line : headers) {
    const auto colon = line.find(':');
    // Lines without a colon are skipped, and the name must equal the whole text before the colon,
    // so "Content-Type-X" never matches "Content-Type".
    if (colon == std::string::npos || !equalsIgnoringCase(std::string_view(line).substr(0, colon), name)) {
      continue;
    }
    // Blanks and tabs are trimmed on both sides: "Retry-After: \t 30 " yields "30".
    auto value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return {};
}

ParsedUrl parseUrl(const std::string& input) {
  ParsedUrl result;
  std::string url = input;
  if (startsWith(url, "wss://")) {
    url = "https://" + url.substr(6);
  } else if (startsWith(url, "ws://")) {
    url = "http://" + url.substr(5);
  }
  // Any byte up to space, or DEL, anywhere in the URL makes it invalid, including a blank inside
  // the path.
  if (std::any_of(url.begin(), url.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
      })) {
    return result;
  }

  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return result;
  const std::string_view scheme = std::string_view(url).substr(0, schemeEnd);
  if (equalsIgnoringCase(scheme, "https")) {
    result.secure = true;
  } else if (!equalsIgnoringCase(scheme, "http")) {
    return result;
  }

  const std::string_view rest = std::string_view(url).substr(schemeEnd + 3);
  const auto authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view pathAndQuery = rest.substr(authorityEnd);
  // Credentials in a URL would be sent nowhere we choose; refuse them.
  if (authority.find('@') != std::string_view::npos) return result;

  std::string_view host;
  std::string_view portText;
  if (startsWith(authority, "[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return result;
    // For "[::1]:8080" the host is "::1" and the port text "8080"; "[]" gives an empty host,
    // refused below.
    host = authority.substr(1, close - 1);
    if (!std::all_of(host.begin(), host.end(), isIpv6Char)) return result;
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return result;
      portText = after.substr(1);
    }
  } else {
    // Only the first colon splits, so "h:1:2" leaves port text "1:2", which the port check below
    // refuses.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    if (!std::all_of(host.begin(), host.end(), isHostNameChar)) return result;
  }
  if (host.empty()) return result;

  unsigned port = result.secure ? 443 : 80;
  if (!portText.empty()) {
    // from_chars reports an overflow as an error, and a partial parse fails the end check, so
    // "80x" is refused.
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
      return result;
    }
  }

  // The fragment is dropped and never sent; with no '#', substr keeps everything.
  const auto fragment = pathAndQuery.find('#');
  pathAndQuery = pathAndQuery.substr(0, fragment);
  std::string path(pathAndQuery);
  if (path.empty() || path.front() == '?') path.insert(0, "/");

  result.host = std::string(host);
  result.path = std::move(path);
  result.port = static_cast<std::uint16_t>(port);
  result.valid = true;
  return result;
}

std::string transportUrl(const ParsedUrl& url) {
  std::string text = url.secure ? "https://" : "http://";
  if (url.host.find(':') != std::string::npos) {
    text += '[' + url.host + ']';
  } else {
    text += url.host;
  }
  if (url.port != (url.secure ? 443 : 80)) {
    text += ':' + std::to_string(url.port);
  }
  return text + url.path;
}

bool headerLinesAreSafe(const std::vector<std::string>& headers) {
  return std::none_of(headers.begin(), headers.end(), [](const std::string& line) {
    // The string_view has length 3 so that NUL is among the characters searched; a plain literal
    // would end at it.
    return line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
  });
}

std::string trimErrorText(std::string text) {
  // "Couldn't connect to server.\r\n" becomes "Couldn't connect to server".
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

HttpResponse httpGet(const std::string& url, const std::vector<std::string>& headers, const std::atomic<bool>* cancel) {
  return httpRequest("GET", url, headers, std::string(), cancel);
}

HttpResponse httpPost(const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                      const std::string& contentType, const std::atomic<bool>* cancel) {
  // The caller's vector is copied and left unchanged; a Content-Type already in it is not removed.
  auto withType = headers;
  withType.push_back("Content-Type: " + contentType);
  return httpRequest("POST", url, withType, body, cancel);
}

HttpResponse httpPostMultipart(const std::string& url, const std::vector<std::string>& headers,
                               const std::string& fileFieldName, const std::string& fileName,
                               const std::string& fileContentType, const std::string& fileData,
                               const std::vector<FormField>& fields, const std::atomic<bool>* cancel) {
  // A new boundary is made for each upload, and the header's type is taken from the built body
  // rather than fixed here.
  const MultipartBody multipart =
      buildMultipart(makeBoundary(), fileFieldName, fileName, fileContentType, fileData, fields);
  auto withType = headers;
  withType.push_back("Content-Type: " + multipart.contentType);
  return httpRequest("POST", url, withType, multipart.body, cancel);
}

}  // namespace velquarin::core
