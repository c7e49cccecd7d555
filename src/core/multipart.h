// The multipart/form-data body of an upload: one file part, then text fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velquarin::core {

struct FormField {
  std::string name;
  std::string value;
};

struct MultipartBody {
  std::string contentType;
  std::string body;
};

// "----VelquarinBoundary" and a process-wide counter, so that no two bodies of a
// run share a boundary (the first ends in 0).
std::string makeBoundary();

MultipartBody buildMultipart(std::string_view boundary, std::string_view fileFieldName, std::string_view fileName,
                             std::string_view fileContentType, std::string_view fileData,
                             const std::vector<FormField>& fields);

// The text in double quotes, with a backslash before every quote and backslash.
std::string quoteEscaped(std::string_view text);

}  // namespace velquarin::core
