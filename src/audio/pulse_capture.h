// The capture on a PulseAudio server (PipeWire's pulse server included): the
// supervision of capture_supervisor.h over a libpulse record stream.
#pragma once

#include <memory>

#include "audio/capture_backend.h"
#include "audio/capture_supervisor.h"

namespace velquarin::audio {

class PulseCapture final : public CaptureSupervisor {
 public:
  PulseCapture();
};

// The libpulse side alone: a record stream in 32-bit float at the source's own
// rate and channel count, about 100 ms of buffer, never moved to another
// source (a vanished source is a loss), with source and server events.
std::unique_ptr<CaptureBackend> makePulseBackend();

}  // namespace velquarin::audio
