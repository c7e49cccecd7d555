// The whisper.cpp engine's pure rules: the decode settings of a phrase and of
// the warm-up, the joining of the decoder's segments, and the removal of
// repeated words. Internal to the engine and its tests; nothing here touches
// a model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine_options.h"
#include "whisper/whisper.h"

namespace velquarin::stt {

// Encoder positions for a phrase: 20 ms each plus a margin, within 256..1500.
int whisperAudioContext(std::size_t sampleCount);
// The most a phrase asks for: a whole 30 s window. A model with fewer would
// fail every phrase longer than it covers.
inline constexpr int kWhisperMaxAudioContext = 1500;

// Whether the model file's name marks a large model (beam search pays off there).
bool isLargeModelFile(const std::filesystem::path& modelPath);

// The decode settings for one phrase. The returned params point into
// `options` (language, prompt), which must outlive them.
whisper_full_params whisperTranscribeParams(bool largeModel, std::size_t sampleCount, const EngineOptions& options,
                                            ggml_abort_callback abortCallback, void* abortUserData);

// The warm-up decode at init: this many samples of silence (0.5 s).
inline constexpr std::size_t kWhisperWarmupSamples = 8000;

// The settings of the warm-up decode at init: the encoder at the size a phrase
// of that length gets, a few tokens, no temperature fallback. It pays for the
// first allocations and page faults without keeping the caller busy for long.
whisper_full_params whisperWarmupParams(const EngineOptions& options);

// One decoded segment as the runtime reports it (times in centiseconds).
struct DecodedSegment {
  const char* text = nullptr;  // null segments are skipped
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
  std::vector<float> tokenLogProbs;
};

struct JoinedSegments {
  std::string text;
  float logProb = 0.0f;
};

// The segments' texts back to back, and their duration-weighted mean token log
// probability (-10 when there is no duration to weigh by).
JoinedSegments joinSegments(const std::vector<DecodedSegment>& segments);

// Removes runs of a repeated word (three or more) or phrase (two or more),
// keeping the first copy and the last copy's closing punctuation. Text with
// nothing to collapse comes back byte for byte.
std::string collapseRepeats(std::string_view text);

}  // namespace velquarin::stt
