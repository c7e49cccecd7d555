#include "core/secret_redaction.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/codecs.h"

namespace velquarin::core {
namespace {

char foldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isHex(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (hexValue(text[at + i]) < 0) return false;
  }
  return true;
}

std::size_t backslashesAt(std::string_view text, std::size_t at) {
  std::size_t n = 0;
  while (at + n < text.size() && text[at + n] == '\\') ++n;
  return n;
}

// One spelling of a secret: its characters (lower-cased when it is matched
// in any case) and, per character value, where in it that character stands.
struct Form {
  std::string chars;
  bool anyCase = false;
  std::size_t shortestRun = 0;
  std::array<std::vector<std::uint32_t>, 256> positions;

  Form(std::string text, bool matchAnyCase, std::size_t run) : chars(std::move(text)), anyCase(matchAnyCase) {
    if (anyCase) std::transform(chars.begin(), chars.end(), chars.begin(), foldCase);
    shortestRun = std::min(run, chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
      positions[static_cast<unsigned char>(chars[i])].push_back(static_cast<std::uint32_t>(i));
    }
  }

  bool same(char c, char want) const { return (anyCase ? foldCase(c) : c) == want; }

  // The length of a spelling of `want` at `at`: as typed, "+" for a blank,
  // "%XX", or a JSON escape behind one or more backslashes (the log escapes
  // a backslash once more); 0 when none is there.
  std::size_t spellingAt(std::string_view text, std::size_t at, char want) const {
    if (at >= text.size()) return 0;
    const char c = text[at];
    if (c == '\\') {
      const std::size_t n = backslashesAt(text, at);
      if (want == '\\') return n;
      const std::size_t e = at + n;
      if (e < text.size() && (text[e] == '/' || text[e] == '"') && same(text[e], want)) return n + 1;
      if (e < text.size() && text[e] == 'u' && isHex(text, e + 1, 4)) {
        const int code = (hexValue(text[e + 1]) << 12) | (hexValue(text[e + 2]) << 8) | (hexValue(text[e + 3]) << 4) |
                         hexValue(text[e + 4]);
        if (code < 0x80 && same(static_cast<char>(code), want)) return n + 5;
      }
      return 0;
    }
    if (same(c, want)) return 1;
    if (c == '+' && want == ' ') return 1;
    if (c == '%' && isHex(text, at + 1, 2)) {
      const char decoded = static_cast<char>(hexValue(text[at + 1]) * 16 + hexValue(text[at + 2]));
      if (same(decoded, want)) return 3;
    }
    return 0;
  }

  // The characters a spelling at `at` may stand for.
  struct Characters {
    std::array<char, 4> values{};
    std::size_t count = 0;
    void push_back(char c) { values[count++] = c; }
    const char* begin() const { return values.data(); }
    const char* end() const { return values.data() + count; }
  };
  Characters firstCharacters(std::string_view text, std::size_t at) const {
    const char c = text[at];
    Characters found;
    found.push_back(anyCase ? foldCase(c) : c);
    if (c == '+') found.push_back(' ');
    if (c == '%' && isHex(text, at + 1, 2)) {
      const char decoded = static_cast<char>(hexValue(text[at + 1]) * 16 + hexValue(text[at + 2]));
      found.push_back(anyCase ? foldCase(decoded) : decoded);
    }
    if (c == '\\') {
      const std::size_t e = at + backslashesAt(text, at);
      if (e < text.size() && (text[e] == '/' || text[e] == '"')) found.push_back(text[e]);
      if (e < text.size() && text[e] == 'u' && isHex(text, e + 1, 4) && text[e + 1] == '0' && text[e + 2] == '0') {
        const char decoded = static_cast<char>(hexValue(text[e + 3]) * 16 + hexValue(text[e + 4]));
        found.push_back(anyCase ? foldCase(decoded) : decoded);
      }
    }
    return found;
  }
};

// Past a line break and the indentation after it, raw or written as "\n" or
// "\r" behind one or more backslashes; `at` when there is none.
std::size_t pastLineBreaks(std::string_view text, std::size_t at) {
  std::size_t p = at;
  for (;;) {
    if (p < text.size() && (text[p] == '\n' || text[p] == '\r')) {
      ++p;
      continue;
    }
    const std::size_t n = backslashesAt(text, p);
    if (n > 0 && p + n < text.size() && (text[p + n] == 'n' || text[p + n] == 'r')) {
      p += n + 1;
      continue;
    }
    break;
  }
  if (p != at) {
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
  }
  return p;
}

// Past an escape that the text cuts short at its end or before a quote
// ("%2", "\", "\u00"); `at` when there is none.
std::size_t pastCutEscape(std::string_view text, std::size_t at) {
  std::size_t p = at;
  if (p < text.size() && text[p] == '%') {
    ++p;
    if (isHex(text, p, 1)) ++p;
  } else if (p < text.size() && text[p] == '\\') {
    p += backslashesAt(text, p);
    if (p < text.size() && text[p] == 'u') {
      ++p;
      for (int i = 0; i < 3 && isHex(text, p, 1); ++i) ++p;
    }
  } else {
    return at;
  }
  return (p == text.size() || text[p] == '"' || text[p] == '\'') ? p : at;
}

// Where a telling run of `form` that starts at `at` ends; `at` when none does.
std::size_t runEnd(std::string_view text, std::size_t at, const Form& form) {
  std::size_t best = at;
  for (const char first : form.firstCharacters(text, at)) {
    for (const std::uint32_t start : form.positions[static_cast<unsigned char>(first)]) {
      std::size_t p = at + form.spellingAt(text, at, form.chars[start]);
      if (p == at) continue;
      std::size_t matched = 1;
      for (std::size_t k = start + 1; k < form.chars.size(); ++k, ++matched) {
        std::size_t length = form.spellingAt(text, p, form.chars[k]);
        std::size_t from = p;
        if (length == 0) {
          from = pastLineBreaks(text, p);
          if (from != p) length = form.spellingAt(text, from, form.chars[k]);
        }
        if (length == 0) break;
        p = from + length;
      }
      if (matched >= form.shortestRun && p > best) best = p;
    }
  }
  return best == at ? at : pastCutEscape(text, best);
}

// The spellings under which a secret is looked for: itself in any case, and
// the stable middle of its base64 encoding at each of the three alignments
// it can have inside a longer text, in both alphabets.
std::vector<Form> formsOf(std::string_view secret) {
  std::vector<Form> forms;
  forms.emplace_back(std::string(secret), true, kTellingRunLength);
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::string encoded = base64Encode(std::string(shift, '\0') + std::string(secret));
    // The group holding bytes before the secret and the one holding bytes
    // after it depend on those bytes; the groups between do not.
    const std::size_t begin = shift == 0 ? 0 : 4;
    const std::size_t end = (shift + secret.size()) / 3 * 4;
    if (end < begin + kTellingRunLength) continue;
    std::string standard = encoded.substr(begin, end - begin);
    std::string urlSafe = standard;
    std::replace(urlSafe.begin(), urlSafe.end(), '+', '-');
    std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
    forms.emplace_back(std::move(standard), false, kTellingRunLength);
    if (urlSafe != forms.back().chars) forms.emplace_back(std::move(urlSafe), false, kTellingRunLength);
  }
  return forms;
}

std::string withoutForms(std::string_view text, const std::vector<Form>& forms) {
  std::string out;
  out.reserve(text.size());
  // One pass that never looks at what it wrote, so a secret inside the mark
  // is replaced once.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = at;
    for (const Form& form : forms) end = std::max(end, runEnd(text, at, form));
    if (end == at) {
      out += text[at++];
    } else {
      out += kRedactedMark;
      at = end;
    }
  }
  return out;
}

struct Registry {
  std::mutex mutex;
  std::vector<std::string> secrets;
  std::shared_ptr<const std::vector<Form>> forms = std::make_shared<const std::vector<Form>>();
};

// Never destroyed: lines are logged during static destruction too.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

std::string withoutSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  return withoutForms(text, formsOf(secret));
}

void registerSecret(std::string_view secret) {
  if (secret.size() < kShortestRegisteredSecret) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (std::find(r.secrets.begin(), r.secrets.end(), secret) != r.secrets.end()) return;
  r.secrets.emplace_back(secret);
  auto forms = std::make_shared<std::vector<Form>>(*r.forms);
  for (Form& form : formsOf(secret)) forms->push_back(std::move(form));
  r.forms = std::move(forms);
}

std::string redactSecrets(std::string_view text) {
  std::shared_ptr<const std::vector<Form>> forms;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    forms = r.forms;
  }
  return forms->empty() ? std::string(text) : withoutForms(text, *forms);
}

}  // namespace velquarin::core
