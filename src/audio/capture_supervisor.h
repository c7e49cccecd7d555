// The capture thread's supervision, whatever the sound system: opens the
// requested or default source, runs the capture loop, reopens a lost source,
// retries while none exists, follows the default source, and asks for a hard
// reconnect when a start finds no device for more than 10 s.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "audio/audio_capture.h"
#include "audio/capture_backend.h"
#include "core/clock.h"

namespace velquarin::audio {

// Starts the capture thread; std::thread's constructor unless replaced.
using ThreadLauncher = std::function<std::thread(std::function<void()>)>;

class CaptureSupervisor : public IAudioCapture {
 public:
  static constexpr int kPacketWaitMs = 200;
  static constexpr int kLostRetryMs = 250;
  static constexpr int kRetryMs = 1000;
  static constexpr std::int64_t kHardReconnectAfterMs = 10000;

  // `clock` times the retries, the frame wait and the 10 s rule.
  explicit CaptureSupervisor(std::unique_ptr<CaptureBackend> backend, core::Clock& clock = core::steadyClock(),
                             ThreadLauncher launch = {});
  ~CaptureSupervisor() override;
  CaptureSupervisor(const CaptureSupervisor&) = delete;
  CaptureSupervisor& operator=(const CaptureSupervisor&) = delete;

  void start(std::string deviceId) override;
  void stop() override;
  bool isRunning() const override;
  AudioFrame popFrame(int timeoutMs) override;
  std::string deviceName() const override;
  void setStatusCallback(std::function<void(CaptureStatus)> callback) override;
  void setHardReconnectCallback(std::function<void()> callback) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velquarin::audio
