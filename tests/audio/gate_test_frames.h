// Frames for the gate tests: 512 samples whose first value is the frame's
// number, so a test can tell which frames a span or chunk carries.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velquarin::audio::test {

inline std::vector<float> numberedFrame(int number) {
  std::vector<float> frame(512, 0.25f);
  frame[0] = static_cast<float>(number);
  return frame;
}

// The frame numbers in a run of samples (one per 512).
inline std::vector<int> frameNumbers(const std::vector<float>& samples) {
  std::vector<int> numbers;
  for (std::size_t at = 0; at + 512 <= samples.size(); at += 512) numbers.push_back(static_cast<int>(samples[at]));
  return numbers;
}

inline std::vector<int> range(int first, int last) {
  std::vector<int> numbers;
  for (int n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

// "s" for a speech frame (probability 0.9), "." for quiet (0.1), "x" for no
// probability (-1), "3s" for three speech frames, "13." for thirteen quiet.
inline std::vector<float> probabilities(const std::string& pattern) {
  std::vector<float> out;
  int repeat = 0;
  for (char c : pattern) {
    if (c >= '0' && c <= '9') {
      repeat = repeat * 10 + (c - '0');
      continue;
    }
    if (c == ' ') continue;
    const float p = c == 's' ? 0.9f : c == 'x' ? -1.0f : 0.1f;
    out.insert(out.end(), repeat == 0 ? 1 : repeat, p);
    repeat = 0;
  }
  return out;
}

}  // namespace velquarin::audio::test
