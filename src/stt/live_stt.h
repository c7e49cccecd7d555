// The live speech engine interface: audio streams to a provider over one
// WebSocket while the user speaks, and transcripts come back as the provider
// finalises them, through the callback given to `open`.
//
// The live worker calls sendAudio, finalize and keepAlive; the GUI thread
// opens and closes; the callback runs on the engine's own receive thread and
// must never close the engine.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/engine_options.h"
#include "core/live_result.h"
#include "stt/stt_engine.h"

namespace velquarin::stt {

using LiveResultCallback = std::function<void(const LiveResult&)>;

// Where an engine's first connection stands. `open` leaves the connecting to
// the engine's own thread, so that nobody waits for the network; until the
// link is up the caller holds its audio back.
enum class LiveLinkState { connecting, up, failed };
struct LiveLink {
  LiveLinkState state = LiveLinkState::up;
  std::string error;  // with `failed`: why, as a whole message for the log
};

class ILiveStt {
 public:
  virtual ~ILiveStt() = default;

  // Starts the receive thread, which connects; throws std::runtime_error with
  // a message for the log when the setup cannot work (no key, say). Returns
  // without waiting for the network. Called once per engine.
  virtual void open(const EngineSetup& setup, LiveResultCallback onResult) = 0;
  // Any thread: whether the first connection is up, still being made, or
  // failed (the engine then does nothing more until it is closed). Later
  // losses are healed by the engine itself and do not show here.
  virtual LiveLink link() const { return {}; }
  // 16 kHz mono samples in -1..1; a count of 0 does nothing.
  virtual void sendAudio(const float* samples, std::size_t count) = 0;
  // The span has ended: the provider is asked to finish what it holds.
  virtual void finalize() = 0;
  // Keeps an idle session open.
  virtual void keepAlive() = 0;
  // Ends the session and joins the receive thread; no result is delivered
  // once it returns. Safe to call more than once.
  virtual void close() = 0;
  // "Deepgram (live)", ...
  virtual std::string displayName() const = 0;
};

// A new, unopened engine for the kinds whose row in engine_catalog.h has a
// live maker; empty for the others.
std::unique_ptr<ILiveStt> makeLiveStt(EngineKind kind);

// True exactly for the kinds makeLiveStt builds.
bool supportsLive(EngineKind kind);

}  // namespace velquarin::stt
