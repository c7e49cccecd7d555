#include "stt/whisper_cpp_stt.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/sample_rate.h"
#include "core/text.h"
#include "stt/local_engine_checks.h"
#include "whisper/runtime_log.h"

namespace velquarin::stt {
namespace {

constexpr const char* kChannel = "whisperCppStt";
constexpr float kNoDurationLogProb = -10.0f;

const char* textOrNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// The white space that separates words, as stream extraction sees it in the C locale.
bool isSpaceByte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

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
    if (lead < 0x80) {
      if (isAsciiAlnum(lead)) key += static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 32 : lead);
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t codePoint = core::decodeUtf8(word, pos);
    const std::string_view bytes = word.substr(start, pos - start);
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
  std::size_t end = word.size();
  while (end > 0) {
    const unsigned char last = static_cast<unsigned char>(word[end - 1]);
    if (last < 0x80) {
      if (isAsciiAlnum(last)) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    const char32_t codePoint = core::decodeUtf8(word, pos);
    if (pos != end || !isWidePunctuation(codePoint)) break;
    end = start;
  }
  return end;
}

}  // namespace

// ---- Pure rules ------------------------------------------------------------

int whisperAudioContext(std::size_t sampleCount) {
  const std::size_t audioMs = sampleCount * 1000 / core::kSampleRate;
  const std::size_t positions = audioMs / 20 + 50;
  return static_cast<int>(std::max<std::size_t>(256, std::min<std::size_t>(kWhisperMaxAudioContext, positions)));
}

bool isLargeModelFile(const std::filesystem::path& modelPath) {
  std::string name = modelPath.filename().string();
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return name.find("large") != std::string::npos;
}

whisper_full_params whisperTranscribeParams(bool largeModel, std::size_t sampleCount,
                                            const EngineOptions& options,
                                            ggml_abort_callback abortCallback,
                                            void* abortUserData) {
  whisper_full_params params;
  if (largeModel) {
    params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    params.beam_search.beam_size = 5;
  } else {
    params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
  }
  params.audio_ctx = whisperAudioContext(sampleCount);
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
  params.audio_ctx = whisperAudioContext(kWhisperWarmupSamples);
  // Every decoder weight is read in the first step; more steps warm nothing.
  params.max_tokens = 4;
  params.temperature_inc = 0.0f;
  return params;
}

JoinedSegments joinSegments(const std::vector<DecodedSegment>& segments) {
  JoinedSegments joined;
  double weighted = 0.0;
  double totalSeconds = 0.0;
  for (const DecodedSegment& segment : segments) {
    if (segment.text != nullptr) joined.text += segment.text;
    const float seconds = static_cast<float>(segment.t1 - segment.t0) / 100.0f;
    double mean = 0.0;
    if (!segment.tokenLogProbs.empty()) {
      for (float plog : segment.tokenLogProbs) mean += plog;
      mean /= static_cast<double>(segment.tokenLogProbs.size());
    }
    weighted += mean * seconds;
    totalSeconds += seconds;
  }
  joined.logProb =
      totalSeconds > 0.0 ? static_cast<float>(weighted / totalSeconds) : kNoDurationLogProb;
  return joined;
}

std::string collapseRepeats(std::string_view text) {
  const std::vector<std::string_view> words = splitWords(text);
  const std::size_t n = words.size();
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
    for (std::size_t j = 1; j <= (n - i) / 2; ++j) {
      std::size_t copies = 1;
      while (i + j * (copies + 1) <= n && sameKeys(i, i + j * copies, j)) ++copies;
      if (copies < (j == 1 ? 3u : 2u)) continue;

      for (std::size_t w = i; w + 1 < i + j; ++w) kept.emplace_back(words[w]);
      // The first copy's words, closed by the punctuation of the last copy.
      const std::string_view firstLast = words[i + j - 1];
      const std::string_view lastLast = words[i + j * copies - 1];
      std::string closing(firstLast.substr(0, headLength(firstLast)));
      closing += lastLast.substr(headLength(lastLast));
      kept.push_back(std::move(closing));

      i += j * copies;
      changed = collapsed = true;
      break;
    }
    if (!collapsed) {
      kept.emplace_back(words[i]);
      ++i;
    }
  }
  if (!changed) return std::string(text);

  std::string joined;
  for (const std::string& word : kept) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  return joined;
}

// ---- The engine ------------------------------------------------------------

WhisperCppStt::WhisperCppStt(WhisperRuntime runtime, GpuProbe gpuProbe)
    : runtime_(runtime), gpuProbe_(std::move(gpuProbe)) {}

WhisperCppStt::~WhisperCppStt() { releaseModel(); }

void WhisperCppStt::releaseModel() {
  if (context_ != nullptr) {
    runtime_.free(context_);
    context_ = nullptr;
  }
}

void WhisperCppStt::init(const EngineSetup& setup) {
  releaseModel();
  usingGpu_ = false;
  largeModel_ = false;

  modelPath_ = setup.modelPath;
  options_ = setup.options;
  gpuMode_ = setup.gpuMode;
  endpointingMs_ = setup.endpointingMs;

  if (!modelPathExists(modelPath_)) {
    throw std::runtime_error("whisper model not found at: " + modelPath_.string() +
                             " \u2014 pre-download via the README curl command (V1.1 will auto-download)");
  }

  requireGpuWhenForced(gpuMode_, gpuProbe_);

  whisper_context_params contextParams = whisper_context_default_params();
  contextParams.use_gpu = gpuMode_ != 2 && gpuProbe_();
  contextParams.flash_attn = false;
  const auto loadStart = std::chrono::steady_clock::now();

  const std::string path = modelPath_.string();
  whisper::RuntimeErrorCapture runtimeErrors;
  whisper_context* context = runtime_.initFromFile(path.c_str(), contextParams);
  if (context == nullptr && contextParams.use_gpu && gpuMode_ == 0) {
    core::logWarn(kChannel, "GPU init failed; falling back to CPU");
    contextParams.use_gpu = false;
    contextParams.flash_attn = false;
    context = runtime_.initFromFile(path.c_str(), contextParams);
  }
  if (context == nullptr) {
    const std::string reason = runtimeErrors.lastError();
    throw std::runtime_error(reason.empty() ? "whisper_init_from_file_with_params returned null" : reason);
  }

  if (const int audioContext = runtime_.audioContext(context); audioContext < kWhisperMaxAudioContext) {
    runtime_.free(context);
    throw std::runtime_error("this model has n_audio_ctx " + std::to_string(audioContext) +
                             ", but the engine encodes up to " + std::to_string(kWhisperMaxAudioContext) +
                             " audio positions (30 s windows) \u2014 use a released Whisper model file");
  }

  context_ = context;
  usingGpu_ = contextParams.use_gpu;
  largeModel_ = isLargeModelFile(modelPath_);
  core::logInfo(kChannel, "model loaded", core::logField("file", modelPath_.filename().string()),
                core::logField("gpu", core::yesNo(usingGpu_)), core::logField("large", core::yesNo(largeModel_)),
                core::logField("loadMs", millisecondsSince(loadStart)));

  // The first decode pays for allocations and page faults; do it before the
  // user's first phrase. Its result does not matter.
  try {
    const std::vector<float> silence(kWhisperWarmupSamples, 0.0f);
    runtime_.full(context_, whisperWarmupParams(options_), silence.data(),
                  static_cast<int>(silence.size()));
  } catch (const std::exception& error) {
    // A model that cannot even decode silence is no use; say so as an init error.
    releaseModel();
    usingGpu_ = false;
    throw std::runtime_error(std::string("whisper warm-up failed: ") + error.what());
  }
}

SttResult WhisperCppStt::transcribe(const float* samples, std::size_t count) {
  if (context_ == nullptr || samples == nullptr || count == 0) return {};
  abortFlag_.store(false);
  // This runs on the transcriber thread: nothing may escape it.
  try {
    return transcribeLoaded(samples, count);
  } catch (const std::exception& error) {
    try {
      core::logError(kChannel, "transcribe failed", core::logField("msg", error.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      core::logError(kChannel, "transcribe failed", core::logField("msg", "unknown error"));
    } catch (...) {
    }
  }
  return {};
}

SttResult WhisperCppStt::transcribeLoaded(const float* samples, std::size_t count) {
  const whisper_full_params params =
      whisperTranscribeParams(largeModel_, count, options_, &WhisperCppStt::abortRequested, this);
  const auto runStart = std::chrono::steady_clock::now();
  whisper::RuntimeErrorCapture runtimeErrors;
  const int rc = runtime_.full(context_, params, samples,
                               static_cast<int>(std::min<std::size_t>(count, INT_MAX)));
  const std::int64_t runMs = millisecondsSince(runStart);

  if (abortFlag_.load()) {
    core::logInfo(kChannel, "transcribe aborted", core::logField("runMs", runMs));
    return {};
  }
  if (rc != 0) {
    const std::string& reason = runtimeErrors.lastError();
    core::logWarn(kChannel, "whisper_full failed", core::logField("rc", rc),
                  core::logField("msg", reason.empty() ? "the runtime gave no reason" : reason));
    return {};
  }

  std::vector<DecodedSegment> segments(std::max(0, runtime_.segmentCount(context_)));
  for (int s = 0; s < static_cast<int>(segments.size()); ++s) {
    DecodedSegment& segment = segments[s];
    segment.text = runtime_.segmentText(context_, s);
    segment.t0 = runtime_.segmentT0(context_, s);
    segment.t1 = runtime_.segmentT1(context_, s);
    const int tokens = runtime_.tokenCount(context_, s);
    for (int t = 0; t < tokens; ++t) segment.tokenLogProbs.push_back(runtime_.tokenData(context_, s, t).plog);
  }
  const JoinedSegments joined = joinSegments(segments);

  const std::string trimmed = core::trimWhitespace(joined.text);
  std::string text = collapseRepeats(trimmed);
  const bool collapsed = text != trimmed;
  const std::size_t audioMs = count * 1000 / core::kSampleRate;
  core::logInfo(kChannel, "transcribed", core::logField("samples", count),
                core::logField("audioMs", audioMs), core::logField("runMs", runMs),
                core::logField("logProb", static_cast<double>(joined.logProb)),
                core::logField("collapsed", core::yesNo(collapsed)));

  SttResult result;
  result.text = std::move(text);
  result.language = options_.language;
  result.logProb = joined.logProb;
  result.confidence = 1.0;
  return result;
}

void WhisperCppStt::abort() { abortFlag_.store(true); }

std::string WhisperCppStt::describe() const { return "whisper.cpp"; }

bool WhisperCppStt::usesGpu() const { return usingGpu_; }

bool WhisperCppStt::abortRequested(void* engine) {
  return static_cast<WhisperCppStt*>(engine)->abortFlag_.load();
}

std::unique_ptr<IStt> makeWhisperCppStt() { return std::make_unique<WhisperCppStt>(); }

}  // namespace velquarin::stt
