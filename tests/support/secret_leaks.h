// Whether a text still gives a secret away: any 8 characters of it in a row,
// in any letter case, or 8 in a row of its base64 encoding at any of the
// three alignments, in either alphabet. For tests of what the program logs.
#pragma once

#include <string>
#include <string_view>

namespace velquarin::test {

// The first such piece found in `text`, or empty when there is none.
std::string firstLeak(std::string_view text, std::string_view secret);

// A key shaped like an OpenAI project key: "sk-proj-" and 156 characters of
// letters, digits, "-" and "_", the same in every run.
std::string openAiStyleKey();

}  // namespace velquarin::test
