// What the capture supervisor needs from a sound system: open a source, read
// its packets, and hear about sources coming, going and the default changing.
// One backend serves one capture thread; every call but interrupt() is made on
// that thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velquarin::audio {

struct OpenedDevice {
  std::string name;  // description of the source, may be empty
  int rate = 0;      // of the stream as opened
  int channels = 0;
};

enum class ReadResult { ok, lost };

// Receives one packet of interleaved float frames; null samples stand for a
// silent packet of that length. Returns false to stop draining.
using PacketSink = std::function<bool(const float* samples, std::size_t frames)>;

class CaptureBackend {
 public:
  struct Events {
    std::function<void()> deviceChanged;  // a source appeared, went away or changed
    // The default source is another one now. The backend also ends a pending
    // readPackets wait, so that the capture loop sees the change at once.
    std::function<void()> defaultChanged;
  };

  virtual ~CaptureBackend() = default;

  // The channel the capture logs on.
  virtual std::string_view logChannel() const = 0;

  // Sets up what the capture thread needs before its first open. On failure it
  // logs an ERR line and returns false, and the capture thread ends. The events
  // may fire from another thread from here until end() returns.
  virtual bool begin(Events events) = 0;
  // Releases what begin set up; no event fires afterwards.
  virtual void end() = 0;

  // Opens the source with that id, or the default source for an empty id, and
  // starts recording. On failure it logs a WARN line and returns nothing.
  virtual std::optional<OpenedDevice> openDevice(const std::string& id) = 0;
  // Stops recording and releases the open source; safe when none is open.
  virtual void closeDevice() = 0;

  // Waits at most timeoutMs for captured audio, then hands every available
  // packet to the sink. Returns lost when the source or the server is gone.
  virtual ReadResult readPackets(int timeoutMs, const PacketSink& sink) = 0;
  // The capture is stopping: ends a pending wait (readPackets, or one for the
  // server inside openDevice, which then fails) and every later one at once,
  // until the next begin. Any thread.
  virtual void interrupt() = 0;
};

}  // namespace velquarin::audio
