/*
 * Runs the shared life of a live engine. open checks the key, asks the provider for its endpoint
 * and starts the receive thread. That thread makes the first connection and marks the link up once
 * the provider's session is ready. It then feeds each text message to handleText and reconnects
 * with backoff whenever the socket is lost. socketMutex_ keeps sends, connects and close from
 * interleaving on the one socket, linkMutex_ guards the link read by other threads, and every wait
 * and step checks running_ so close can stop the thread and join it.
 */
#include "stt/live_stt_frame.h"

#include <stdexcept>
#include <utility>

#include "core/codecs.h"
#include "core/log.h"
#include "core/secret_redaction.h"
#include "stt/provider_protocol.h"

namespace velquarin::stt {

using namespace std::chrono_literals;

namespace {

// How long `close` waits for a send or a reconnection attempt to let go of the
// socket before it closes the socket under it, which ends either at once.
constexpr auto kCloseGrace = 500ms;

std::chrono::milliseconds wholeMs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

LiveSttFrame::LiveSttFrame(std::string provider, std::string channel, core::Clock& clock)
    : provider_(std::move(provider)), channel_(std::move(channel)), clock_(clock) {}

LiveSttFrame::~LiveSttFrame() { close(); }

void LiveSttFrame::open(const EngineSetup& setup, LiveResultCallback onResult) {
  options_ = setup.options;
  core::registerSecret(options_.apiKey);
  onResult_ = std::move(onResult);
  const std::string prefix = provider_ + " live: ";
  if (options_.apiKey.empty()) throw std::runtime_error(prefix + "no API key \u2014 set it in the engine dialog");
  // prepare runs only after the key check and before the thread starts, so endpoint_ is fixed
  // before receiveLoop reads it; if prepare throws, running_ stays false and no thread exists.
  endpoint_ = prepare(setup);
  setup_ = setup;
  // running_ is set before the thread starts, so the thread's first check sees it; if thread
  // creation throws, running_ is reset, and a later close then requests no end message.
  running_ = true;
  try {
    receiver_ = std::thread(&LiveSttFrame::receiveLoop, this);
  } catch (...) {
    running_ = false;
    throw;
  }
}

LiveLink LiveSttFrame::link() const {
  std::lock_guard lock(linkMutex_);
  return link_;
}

void LiveSttFrame::refuseFirstSession(const std::string& reason) {
  std::lock_guard lock(linkMutex_);
  // Once the link has been up, a refusal is ignored: later losses go through reconnection and
  // never show in link().
  if (!everUp_) link_ = {LiveLinkState::failed, provider_ + " live: " + forLog(reason)};
}

void LiveSttFrame::close() {
  // exchange yields true only for the first close after open, so only that call asks for the end
  // message; later calls, such as the destructor's, just close and join.
  const bool wasRunning = running_.exchange(false);
  // A first connect still under way ends at once: nothing waits for it.
  if (!firstConnectDone_) socket_.close();
  {
    // A send or reconnection may hold the lock; each 500 ms it stays held, the socket is closed
    // under the holder so its call ends and the lock is freed.
    std::unique_lock lock(socketMutex_, std::defer_lock);
    while (!lock.try_lock_for(kCloseGrace)) socket_.close();
    // The end message is best effort: a peer that stopped reading must not
    // hold the close past the socket's own bound.
    const auto end = wasRunning ? endMessage() : std::nullopt;
    if (end) {
      socket_.close(*end);
    } else {
      socket_.close();
    }
  }
  // The thread is joined only after running_ is false and the socket closed, the two things its
  // loop waits on.
  if (receiver_.joinable()) receiver_.join();
}

void LiveSttFrame::sendText(const std::string& text) {
  auto lock = lockSocket();
  socket_.sendText(text);
}

void LiveSttFrame::sendPcm(const float* samples, std::size_t count) {
  if (count == 0) return;
  // The conversion happens before the lock is taken, so the lock is held only for the send itself.
  const std::string bytes = core::floatToPcm16(samples, count);
  auto lock = lockSocket();
  socket_.sendBinary(bytes);
}

void LiveSttFrame::deliver(const LiveResult& result) {
  // Transcripts that answer the end of the session are never delivered.
  if (!running_ || !onResult_) return;
  LiveResult marked = result;
  marked.connection = connection_;
  onResult_(marked);
}

std::string LiveSttFrame::forLog(std::string text) const { return withoutKey(std::move(text), options_.apiKey); }

bool LiveSttFrame::connectFirst() {
  std::string error;
  {
    auto lock = lockSocket();
    // close may have run before this thread got the lock; then no connection is attempted at all.
    if (!running_) return false;
    const bool connected = socket_.connect(endpoint_.url, endpoint_.headers);
    // Set under the lock whether or not the connect worked; from then on close stops closing the
    // socket outside the lock.
    firstConnectDone_ = true;
    if (connected) {
      connectedAt_ = clock_.now();
      // Counts from 1, so results of the first connection carry 1 and each reconnection raises it.
      ++connection_;
      onConnected();
    } else {
      error = provider_ + " live: " + forLog(socket_.error());
    }
  }
  // The failure is recorded after the socket lock is released, so a reader of link() never waits
  // behind a connect.
  if (!error.empty()) {
    std::lock_guard lock(linkMutex_);
    link_ = {LiveLinkState::failed, error};
    return false;
  }
  // A close during the connect ends here, without the open log line.
  if (!running_) return false;
  logOpened(setup_);
  return true;
}

void LiveSttFrame::receiveLoop() {
  try {
    if (!connectFirst()) return;
    while (running_) {
      {
        std::lock_guard lock(linkMutex_);
        // With the default sessionReady the first pass already marks the link up; a provider that
        // waits for a session message becomes up on the pass after handling it, and the link never
        // turns back.
        if (link_.state == LiveLinkState::connecting && sessionReady()) {
          link_.state = LiveLinkState::up;
          everUp_ = true;
        }
      }
      auto message = socket_.receive();
      // After close, whatever arrived is ignored.
      if (!running_) break;
      // No message or a close frame means the connection is gone; a false from reconnection means
      // the engine closed, ending the loop.
      if (!message || message->closed) {
        core::logWarn(channel_, "live socket lost", core::logField("err", forLog(socket_.lossReason())));
        if (!reconnectLiveSocket()) break;
        continue;
      }
      // Binary messages are skipped.
      if (!message->text) continue;
      // A bad message costs only itself; the connection and the loop carry on.
      try {
        handleText(message->data);
      } catch (const std::exception& e) {
        core::logWarn(channel_, "live parse failed", core::logField("msg", forLog(e.what())));
      }
    }
  } catch (const std::exception& e) {
    // An exception escaping here ends the thread with the link left as it was; close still joins
    // it.
    core::logError(channel_, "live receiver stopped", core::logField("msg", forLog(e.what())));
  } catch (...) {
    core::logError(channel_, "live receiver stopped on a non-standard exception");
  }
}

bool LiveSttFrame::reconnectLiveSocket() {
  if (!running_) return false;
  // lived is how long the lost connection lasted; from it and whether that connection was itself a
  // reconnection, backoff_ decides the first wait, and 0 retries at once.
  const auto lived = wholeMs(clock_.now() - connectedAt_);
  auto wait = backoff_.afterLoss(lived, reconnected_);
  if (wait.count() > 0) {
    core::logWarn(
        channel_, "live socket down \u2014 retrying", core::logField("ms", wait.count()),
        core::logField("err", "the connection closed " + std::to_string(lived.count()) + " ms after it opened"));
    if (!waitWhileRunning(wait)) return false;
  }
  for (;;) {
    std::string error;
    {
      auto lock = lockSocket();
      if (!running_) return false;
      // The dead socket is closed before each attempt under the lock, so no send lands on it
      // between close and connect.
      socket_.close();
      if (socket_.connect(endpoint_.url, endpoint_.headers)) {
        // A close that ran during the connect wins; the new connection is left for close to shut.
        if (!running_) return false;
        connectedAt_ = clock_.now();
        ++connection_;
        reconnected_ = true;
        core::logInfo(channel_, "live socket reconnected");
        onConnected();
        return true;
      }
      error = forLog(socket_.error());
    }
    // Each failed attempt takes the next wait from backoff_; the loop ends only when the engine
    // closes.
    if (!running_) return false;
    wait = backoff_.afterFailedAttempt();
    core::logWarn(channel_, "live socket down \u2014 retrying", core::logField("ms", wait.count()),
                  core::logField("err", error));
    if (!waitWhileRunning(wait)) return false;
  }
}

bool LiveSttFrame::waitWhileRunning(std::chrono::milliseconds wait) {
  // The predicate tells the clock the engine has closed; running_ is read again afterwards, so a
  // close during the wait gives false.
  clock_.sleepFor(wait, [this] { return !running_.load(); });
  return running_;
}

void StreamingLiveStt::logOpened(const EngineSetup& setup) {
  core::logInfo(channel(), "live socket open", core::logField("model", options().model),
                core::logField("endpointingMs", setup.endpointingMs));
}

}  // namespace velquarin::stt
