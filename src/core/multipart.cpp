/*
 * Builds a multipart/form-data upload body as one string: a file part first, then one part per
 * text field, and finally a closing "--boundary--" line. Each part opens with "--" and the
 * boundary. Part names and the file name are quoted through quoteEscaped. The caller supplies the
 * boundary, for example from makeBoundary.
 */
#include "core/multipart.h"

#include <atomic>
#include <cstdint>

namespace velquarin::core {

std::string makeBoundary() {
  static std::atomic<std::uint64_t> counter{0};
  // fetch_add returns the old value, so concurrent callers each get a distinct number: 0, 1, 2 and
  // so on.
  return "----VelquarinBoundary" + std::to_string(counter.fetch_add(1));
}

std::string quoteEscaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

MultipartBody buildMultipart(std::string_view boundary, std::string_view fileFieldName, std::string_view fileName,
                             std::string_view fileContentType, std::string_view fileData,
                             const std::vector<FormField>& fields) {
  constexpr std::string_view kCrlf = "\r\n";
  MultipartBody result;
  result.contentType = "multipart/form-data; boundary=";
  result.contentType += boundary;

  std::string& body = result.body;
  // The reserve is only an estimate to spare regrowth; a longer body still grows as needed.
  body.reserve(fileData.size() + 256 + fields.size() * 128);
  body.append("--").append(boundary).append(kCrlf);
  body.append("Content-Disposition: form-data; name=").append(quoteEscaped(fileFieldName));
  body.append("; filename=").append(quoteEscaped(fileName)).append(kCrlf);
  body.append("Content-Type: ").append(fileContentType).append(kCrlf).append(kCrlf);
  body.append(fileData).append(kCrlf);
  for (const auto& field : fields) {
    body.append("--").append(boundary).append(kCrlf);
    body.append("Content-Disposition: form-data; name=").append(quoteEscaped(field.name));
    body.append(kCrlf).append(kCrlf);
    body.append(field.value).append(kCrlf);
  }
  body.append("--").append(boundary).append("--").append(kCrlf);
  return result;
}

}  // namespace velquarin::core
