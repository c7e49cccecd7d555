// What the four live engines share: the socket and the lock that keeps its
// sends whole, `open`, `close`, the receive thread and its reconnection.
// A provider supplies its URL and headers, the messages it sends after every
// connect and at the end, and the handling of each text message.
//
// A provider class must call close() in its own destructor. The receive
// thread calls the provider's handleText, onConnected and sessionReady until
// close() has joined it; LiveSttFrame's destructor closes too, but by then the
// provider's part is gone: the thread may still be inside one of those calls
// on destroyed members, and close() no longer reaches the provider's
// endMessage.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/web_socket.h"
#include "stt/live_stt.h"
#include "stt/reconnect_backoff.h"

namespace velquarin::stt {

class LiveSttFrame : public ILiveStt {
 public:
  // Closes; too late for a provider's members (see above).
  ~LiveSttFrame() override;

  void open(const EngineSetup& setup, LiveResultCallback onResult) final;
  void close() final;
  LiveLink link() const final;
  std::string displayName() const final { return provider_ + " (live)"; }

 protected:
  struct Endpoint {
    std::string url;
    std::vector<std::string> headers;
  };

  // provider: "Deepgram"; channel: the log channel; `clock` times the
  // reconnection waits and how long a connection lived.
  LiveSttFrame(std::string provider, std::string channel, core::Clock& clock);

  // After the key check: the provider's own copies of the options and its
  // URL and headers; may throw std::runtime_error with the whole message.
  virtual Endpoint prepare(const EngineSetup& setup) = 0;
  // After every successful connect, with the socket lock held: the
  // provider's first message and the reset of its session state.
  virtual void onConnected() {}
  // LOG "live socket open" with the provider's fields.
  virtual void logOpened(const EngineSetup& setup) = 0;
  // The text sent before the socket closes, when the session was running.
  virtual std::optional<std::string> endMessage() { return std::nullopt; }
  // One text message on the receive thread; an exception is logged and the
  // message skipped.
  virtual void handleText(const std::string& text) = 0;
  // Whether the provider takes audio on the connection just made; the first
  // link is up only once it does.
  virtual bool sessionReady() const { return true; }
  // The provider refused the first session before it was ready: the link
  // fails with `reason`. Nothing once the link has been up.
  void refuseFirstSession(const std::string& reason);

  // Sends under the socket lock; a send on a socket that is down is lost.
  void sendText(const std::string& text);
  void sendPcm(const float* samples, std::size_t count);
  // For sends that must stay together with other state changes.
  std::unique_lock<std::timed_mutex> lockSocket() { return std::unique_lock(socketMutex_); }
  // The socket itself; only with lockSocket held.
  core::WebSocket& socket() { return socket_; }

  // Hands a result to the callback, unless the engine is closing, marked
  // with the connection it came on.
  void deliver(const LiveResult& result);
  // A provider's text made safe for the log: the key never appears in it.
  std::string forLog(std::string text) const;

  const EngineOptions& options() const { return options_; }
  const std::string& channel() const { return channel_; }

 private:
  void receiveLoop();
  // The first connection, on the receive thread; false when it failed or the
  // engine closed meanwhile.
  bool connectFirst();
  // True once the socket is connected again; false when the engine closes.
  bool reconnectLiveSocket();
  // Waits `wait`; false as soon as the engine is closed.
  bool waitWhileRunning(std::chrono::milliseconds wait);

  const std::string provider_;
  const std::string channel_;
  core::Clock& clock_;

  core::WebSocket socket_;
  // Held for every send and for each close-and-connect of a reconnection.
  std::timed_mutex socketMutex_;
  Endpoint endpoint_;
  EngineSetup setup_;  // as given to open, for the log line once connected
  LiveResultCallback onResult_;
  EngineOptions options_;
  ReconnectBackoff backoff_;                           // receive thread only
  std::chrono::steady_clock::time_point connectedAt_;  // written under socketMutex_
  std::uint64_t connection_ = 0;  // connections made; written under socketMutex_ by the connecting thread
  bool reconnected_ = false;      // the connection was made by a reconnection; receive thread only
  std::atomic<bool> running_{false};
  std::atomic<bool> firstConnectDone_{false};
  mutable std::mutex linkMutex_;
  LiveLink link_{LiveLinkState::connecting, {}};  // under linkMutex_
  bool everUp_ = false;                           // under linkMutex_
  std::thread receiver_;
};

// A provider that streams every chunk as one binary message of PCM16 and
// steers the session with fixed text messages.
class StreamingLiveStt : public LiveSttFrame {
 public:
  void sendAudio(const float* samples, std::size_t count) override { sendPcm(samples, count); }
  void finalize() override { sendText(controls_.finalize); }
  void keepAlive() override { sendText(controls_.keepAlive); }

 protected:
  struct Controls {
    const char* finalize;
    const char* keepAlive;
    const char* end;
  };

  StreamingLiveStt(std::string provider, std::string channel, Controls controls, core::Clock& clock)
      : LiveSttFrame(std::move(provider), std::move(channel), clock), controls_(controls) {}

  // With `model` as stored and `endpointingMs` as given.
  void logOpened(const EngineSetup& setup) override;
  std::optional<std::string> endMessage() override { return std::string(controls_.end); }

 private:
  const Controls controls_;
};

}  // namespace velquarin::stt
