// The rate of the program's audio: the capture resamples to it, and the gates,
// queues, engines, providers and WAV dumps all count samples at it.
#pragma once

namespace velquarin::core {

inline constexpr int kSampleRate = 16000;

}  // namespace velquarin::core
