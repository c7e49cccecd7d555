// A blocking WebSocket client for the live speech engines: connect with the
// provider's headers, send whole text or binary messages, receive one whole
// message per call, close with the normal closure status.
//
// One thread may receive while another sends; `close` may be called from any
// thread and ends a pending `connect` or `receive` at once, also while the
// name lookup hangs. A send or receive that overlaps a `connect` fails at
// once and leaves the connection being made alone; one thread connects at a
// time. A failed send closes the socket, so the receiving thread sees the
// loss and reconnects. While a receive waits, a quiet peer is pinged, and
// one that answers nothing for a few seconds counts as lost. Every call
// returns within its time-out, also when the I/O thread meets a fault.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velquarin::core {

struct WebSocketMessage {
  bool text = false;    // a UTF-8 text message; false for binary
  std::string data;     // the whole message
  bool closed = false;  // the peer sent a close frame; `data` holds nothing of it
};

class WebSocket {
 public:
  WebSocket();
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // url: "wss://", "ws://", "https://" or "http://". headers: whole lines
  // ("Name: value"). True once the upgrade has completed; otherwise `error`
  // says why. Closes the previous connection first.
  bool connect(const std::string& url, const std::vector<std::string>& headers);

  // False, with nothing sent, when no connection is open or the message is
  // empty; false and the socket closed when the send fails.
  bool sendText(const std::string& text);
  bool sendBinary(const std::string& bytes);

  // Blocks until a whole message or the peer's close frame arrives; empty
  // when no connection is open, it fails, or `close` is called meanwhile.
  std::optional<WebSocketMessage> receive();

  // Sends a close frame (1000, normal closure) once per connection and
  // releases the connection. Safe to call twice and from any thread.
  void close();
  // The same, with `lastText` sent first as a text message when the
  // connection is open and no other send is under way. The message is best
  // effort: with the close frame, it gets the close's bound and no more.
  void close(const std::string& lastText);

  // The text of the last failed `connect`; a later success keeps it.
  std::string error() const;
  // Why the last connection that was lost went: the peer's close, a failed
  // receive or send, or a peer that stopped answering. Kept until the next
  // loss.
  std::string lossReason() const;

  struct Connection;  // the mechanism's state, one per connection

 private:
  bool send(const std::string& data, bool text);
  // The current connection once its upgrade has completed, else null.
  std::shared_ptr<Connection> openConnection() const;
  // Closes the current connection; with `only`, just when it is that one.
  void closeConnection(const std::shared_ptr<Connection>& only, const std::string& lastText);
  void noteLoss(const std::shared_ptr<Connection>& connection, std::string reason);

  mutable std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  bool closed_ = false;
  std::string error_;
  std::string lossReason_;
};

}  // namespace velquarin::core
