// The microphone as the rest of the program sees it: 16 kHz mono float audio
// in frames of 512 samples (32 ms), a connected/unavailable status, and a
// request for a hard restart when no device turns up after a start.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/sample_rate.h"

namespace velquarin::audio {

inline constexpr std::size_t kFrameSamples = 512;

// One frame, moved from the capture's queue to its consumer. A delivered frame
// always holds kFrameSamples samples; the empty frame (no array, count 0)
// means that nothing arrived.
struct AudioFrame {
  std::unique_ptr<float[]> samples;
  std::size_t count = 0;

  AudioFrame() = default;
  AudioFrame(std::unique_ptr<float[]> data, std::size_t n) : samples(std::move(data)), count(n) {}
  AudioFrame(AudioFrame&&) noexcept = default;
  AudioFrame& operator=(AudioFrame&&) noexcept = default;
  AudioFrame(const AudioFrame&) = delete;
  AudioFrame& operator=(const AudioFrame&) = delete;

  bool empty() const { return count == 0; }
};

enum class CaptureStatus : int {
  connected = 0,    // a device was opened and capture runs
  unavailable = 1,  // the device was lost, or none could be opened
};

class IAudioCapture {
 public:
  // Stops the capture as stop() does.
  virtual ~IAudioCapture() = default;

  // Stops a running capture, then captures from the source with that id (an
  // empty id follows the server's default source at each open). Returns at
  // once: opening, waiting for a device and reconnecting happen on the
  // capture's own thread. Throws std::system_error when that thread cannot be
  // created.
  virtual void start(std::string deviceId) = 0;
  // Ends and joins the capture thread and wakes any popFrame waiter; does
  // nothing when not running. Never call it on the capture thread.
  virtual void stop() = 0;
  // True from start until stop, whether or not a device is open right now.
  virtual bool isRunning() const = 0;
  // Waits at most timeoutMs for a frame or a stop; returns the oldest queued
  // frame, or the empty frame. Frames still queued after stop are returned.
  virtual AudioFrame popFrame(int timeoutMs) = 0;
  // Description of the source opened last (empty before the first open).
  virtual std::string deviceName() const = 0;
  // Both callbacks are set before start and run on the capture thread with no
  // lock held; they must not block.
  virtual void setStatusCallback(std::function<void(CaptureStatus)> callback) = 0;
  // Called at most once per start: when the start's first attempt to open a
  // device failed and none has opened more than 10 s later.
  virtual void setHardReconnectCallback(std::function<void()> callback) = 0;
};

// The capture on the PulseAudio server (PipeWire's pulse server included).
// Nothing runs and no server is contacted until start.
std::unique_ptr<IAudioCapture> makePulseCapture();

}  // namespace velquarin::audio
