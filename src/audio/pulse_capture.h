// The capture on a PulseAudio server (PipeWire's pulse server included): the
// supervision of capture_supervisor.h over a libpulse record stream.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "audio/capture_backend.h"
#include "audio/capture_supervisor.h"
#include "core/clock.h"

namespace velquarin::audio {

class PulseCapture final : public CaptureSupervisor {
 public:
  PulseCapture();
};

// The libpulse side alone: a record stream in 32-bit float at the source's own
// rate and channel count, in 30 ms packets with up to a second held by the
// server, never moved to another source (a vanished source is a loss), with
// source and server events standing for device notifications. `clock` spaces
// out repeated warnings.
std::unique_ptr<CaptureBackend> makePulseBackend(core::Clock& clock = core::steadyClock());

}  // namespace velquarin::audio
