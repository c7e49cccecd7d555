/*
 * Turns a phrase's length and the engine options into whisper.cpp decode parameters, and cleans
 * the decoder's output afterwards. joinSegments concatenates the segment texts and weights each
 * segment's mean token log probability by its duration. collapseRepeats then splits the text on
 * white space, gives each word a case-folded key with punctuation left out, and replaces any run
 * of equal keys with its first copy. The helpers at the top only serve that comparison and the
 * carrying over of punctuation.
 */
#include "stt/whisper_cpp_rules.h"

#include <algorithm>
#include <utility>

#include "core/sample_rate.h"
#include "core/text.h"

namespace velquarin::stt {
namespace {

// The log probability reported when the segments add up to no time at all, so the
// duration-weighted mean would divide by zero.
constexpr float kNoDurationLogProb = -10.0f;

// An empty language or prompt is passed as null, not as an empty C string. A non-empty one points
// into the caller's string.
const char* textOrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The white space that separates words, as stream extraction sees it in the C locale.
bool isSpaceByte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A plain byte test for 0-9, a-z and A-Z, which gives the same answer in every locale.
bool isAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Punctuation outside ASCII that the models write around words: the ellipsis,
// dashes and quotes, CJK commas, stops and brackets, fullwidth marks.
bool isWidePunctuation(char32_t c) {
  return c == 0xA1 || c == 0xAB || c == 0xB7 || c == 0xBB || c == 0xBF || (c >= 0x2010 && c <= 0x2027) ||
         (c >= 0x2030 && c <= 0x205E) || (c >= 0x3001 && c <= 0x3003) || (c >= 0x3008 && c <= 0x3011) ||
         (c >= 0x3014 && c <= 0x301F) || (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
         (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65);
}

// Returns views into `text`, so the text must outlive the result. Runs of white space give no
// empty words, and "  a\tb " yields {"a", "b"}.
std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && isSpaceByte(static_cast<unsigned char>(text[pos]))) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !isSpaceByte(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos > start) words.push_back(text.substr(start, pos - start));
  }
  return words;
}

// A word's comparison key: its letters and digits, case-folded, punctuation
// left out. Bytes that are not valid UTF-8 are kept as they are.
std::string wordKey(std::string_view word) {
  std::string key;
  std::size_t pos = 0;
  while (pos < word.size()) {
    const unsigned char lead = static_cast<unsigned char>(word[pos]);
    // ASCII is handled byte by byte: letters are lowered by adding 32, digits are kept, and
    // everything else is dropped.
    if (lead < 0x80) {
      if (isAsciiAlnum(lead)) key += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 32 : lead);
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t codePoint = core::decodeUtf8(word, pos);
    const std::string_view bytes = word.substr(start, pos - start);
    // decodeUtf8 reports a broken sequence as U+FFFD. A genuinely encoded U+FFFD, the bytes EF BF
    // BD, is treated as an ordinary character. Broken bytes are kept raw, so two words broken in
    // different ways do not share a key. For example, "Hello," and "hello" both key to "hello".
    const bool malformed = codePoint == U'\uFFFD' && bytes != "\xEF\xBF\xBD";
    if (malformed) {
      key += bytes;
    } else if (!isWidePunctuation(codePoint)) {
      key += core::toLowerUtf8(bytes);
    }
  }
  return key;
}

// Splits off the run of punctuation, ASCII or not, that ends a word.
std::size_t headLength(std::string_view word) {
  // Returns the length of the word without its trailing punctuation, so "done?!" gives 4 and "..."
  // gives 0. The walk stops at the first letter, digit or non-punctuation character from the end.
  std::size_t end = word.size();
  while (end > 0) {
    const unsigned char last = static_cast<unsigned char>(word[end - 1]);
    if (last < 0x80) {
      if (isAsciiAlnum(last)) break;
      --end;
      continue;
    }
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t codePoint = core::decodeUtf8(word, pos);
    // A sequence that does not decode to exactly these bytes is broken and ends the walk, as does
    // any character that is not punctuation.
    if (pos != end || !isWidePunctuation(codePoint)) break;
    end = start;
  }
  return end;
}

}  // namespace

int whisperAudioContext(std::size_t sampleCount) {
  // For example, 1 s (1000 ms) gives 1000 / 20 + 50 = 100, raised to 256. 10 s gives 550. 30 s
  // gives 1550, cut to 1500.
  const std::size_t audioMs = sampleCount * 1000 / core::kSampleRate;
  const std::size_t positions = audioMs / 20 + 50;
  return static_cast<int>(std::max<std::size_t>(256, std::min<std::size_t>(kWhisperMaxAudioContext, positions)));
}

// Lowers ASCII letters and looks for "large" anywhere in the file name only, so
// "ggml-Large-v3.bin" counts and a directory named large does not.
bool isLargeModelFile(const std::filesystem::path& modelPath) {
  std::string name = modelPath.filename().string();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return name.find("large") != std::string::npos;
}

whisper_full_params whisperTranscribeParams(bool largeModel, std::size_t sampleCount, const EngineOptions& options,
                                            ggml_abort_callback abortCallback, void* abortUserData) {
  whisper_full_params params;
  // Large models decode with a beam of five, the rest greedily with a single candidate.
  if (largeModel) {
    params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    params.beam_search.beam_size = 5;
  } else {
    params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
  }
  params.audio_ctx = whisperAudioContext(sampleCount);
  // The decode starts at temperature 0 and may retry at temperatures 0.2 higher each time.
  params.temperature = 0.0f;
  params.temperature_inc = 0.2f;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.no_timestamps = false;
  params.single_segment = true;
  params.suppress_blank = true;
  params.suppress_nst = true;
  params.language = textOrNull(options.language);
  params.initial_prompt = textOrNull(options.prompt);
  params.abort_callback = abortCallback;
  params.abort_callback_user_data = abortUserData;
  return params;
}

whisper_full_params whisperWarmupParams(const EngineOptions& options) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.no_timestamps = true;
  params.single_segment = true;
  params.language = textOrNull(options.language);
  // 8000 samples is 500 ms, which gives 500 / 20 + 50 = 75 positions, raised to the minimum of
  // 256.
  params.audio_ctx = whisperAudioContext(kWhisperWarmupSamples);
  // Every decoder weight is read in the first step; more steps warm nothing.
  params.max_tokens = 4;
  params.temperature_inc = 0.0f;
  return params;
}

// For example, segments from 0 to 200 cs with a mean of -0.2 and from 200 to 300 cs with a mean of
// -1.0 weigh 2 s and 1 s. That gives (-0.4 - 1.0) / 3 ≈ -0.47.
JoinedSegments joinSegments(const std::vector<DecodedSegment>& segments) {
  JoinedSegments joined;
  double weighted = 0.0;
  double totalSeconds = 0.0;
  for (const DecodedSegment& segment : segments) {
    if (segment.text != nullptr) joined.text += segment.text;
    const float seconds = static_cast<float>(segment.t1 - segment.t0) / 100.0f;
    double mean = 0.0;
    // A segment without tokens counts with a mean of 0 for its whole duration.
    if (!segment.tokenLogProbs.empty()) {
      for (float plog : segment.tokenLogProbs) mean += plog;
      mean /= static_cast<double>(segment.tokenLogProbs.size());
    }
    weighted += mean * seconds;
    totalSeconds += seconds;
  }
  joined.logProb = totalSeconds > 0.0 ? static_cast<float>(weighted / totalSeconds) : kNoDurationLogProb;
  return joined;
}

std::string collapseRepeats(std::string_view text) {
  const std::vector<std::string_view> words = splitWords(text);
  const std::size_t n = words.size();
  // Fewer than three words can hold neither three copies of a word nor two copies of a longer
  // phrase.
  if (n < 3) return std::string(text);

  std::vector<std::string> keys;
  keys.reserve(n);
  for (std::string_view word : words) keys.push_back(wordKey(word));

  const auto sameKeys = [&](std::size_t a, std::size_t b, std::size_t length) {
    for (std::size_t w = 0; w < length; ++w) {
      if (keys[a + w] != keys[b + w]) return false;
    }
    return true;
  };

  std::vector<std::string> kept;
  bool changed = false;
  std::size_t i = 0;
  while (i < n) {
    bool collapsed = false;
    // A phrase can be at most half of the remaining words, because it needs two copies. Trying j =
    // 1 first makes "a a a a" collapse as one word and not as the phrase "a a".
    for (std::size_t j = 1; j <= (n - i) / 2; ++j) {
      std::size_t copies = 1;
      while (i + j * (copies + 1) <= n && sameKeys(i, i + j * copies, j)) ++copies;
      // One word must appear at least three times and a longer phrase at least twice. Otherwise
      // the next period is tried.
      if (copies < (j == 1 ? 3u : 2u)) continue;

      // The first copy is kept except its last word, which is rebuilt below with the last copy's
      // closing punctuation.
      for (std::size_t w = i; w + 1 < i + j; ++w) kept.emplace_back(words[w]);
      // The first copy's words, closed by the punctuation of the last copy.
      const std::string_view firstLast = words[i + j - 1];
      const std::string_view lastLast = words[i + j * copies - 1];
      std::string closing(firstLast.substr(0, headLength(firstLast)));
      closing += lastLast.substr(headLength(lastLast));
      kept.push_back(std::move(closing));

      // Scanning resumes after the last copy, so the words of a collapsed run are never examined
      // again.
      i += j * copies;
      changed = collapsed = true;
      break;
    }
    if (!collapsed) {
      kept.emplace_back(words[i]);
      ++i;
    }
  }
  // Unchanged text keeps its original white space. Changed text is rejoined with single spaces.
  if (!changed) return std::string(text);

  std::string joined;
  for (const std::string& word : kept) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

}  // namespace velquarin::stt
