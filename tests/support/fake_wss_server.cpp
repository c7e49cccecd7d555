/*
 * Runs a loopback WebSocket server whose sessions record upgrade requests, messages and client
 * close codes in a shared State, and sends the test's pushes to the newest session. Test-thread
 * calls that reach a session go through withNewest, which posts them to the I/O thread so sessions
 * are only touched there; calls made before any upgrade finished are kept and replayed when one
 * does. Options fixed at construction steer each session after its upgrade: refuse, stay silent,
 * send a broken frame, park without reading, or read and echo or answer. A session lives while a
 * pending handler or the parked list holds it.
 */
#include "support/fake_wss_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "support/fake_server_io.h"

namespace velquarin::test {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace detail;

namespace {

// Lets State reach the newest session through one weak_ptr type, whether that session runs over
// TLS or plain TCP.
class SessionControl {
 public:
  virtual ~SessionControl() = default;
  virtual void push(FakeWsMessage message) = 0;
  virtual void pushInOneWrite(std::string text) = 0;
  virtual void closeWith(int code) = 0;
  virtual void drop() = 0;
};

}  // namespace

struct FakeWssServer::State {
  FakeWssOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ReceivedRequest> upgrades;
  std::vector<FakeWsMessage> messages;
  std::vector<int> closeCodes;
  std::function<std::vector<FakeWsMessage>(const FakeWsMessage&)> handler;
  // Only the session most recently accepted receives pushes; older sessions keep running but get
  // none.
  std::weak_ptr<SessionControl> newest;  // I/O thread only
  // Pushes and closes asked for before any session finished its upgrade. The
  // client's connect can return before the server's accept handler has run,
  // so a test that pushes right after connecting must not lose the push.
  std::vector<std::function<void(SessionControl&)>> awaitingSession;  // I/O thread only
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};
  // Read by sessions without the mutex; once set, each session parks after logging the next
  // message it reads.
  std::atomic<bool> silent{false};
  // Holds sessions that have no read pending, which would otherwise be destroyed and closed;
  // stop() releases them.
  std::vector<std::shared_ptr<void>> parked;  // sessions that read nothing, kept open
  std::unique_ptr<ServerIo> io;
  bool stopped = false;

  // Posts f to the I/O thread. If no session has finished its upgrade, f waits in awaitingSession
  // and runs once one does, in the order the calls were made.
  void withNewest(std::function<void(SessionControl&)> f) {
    if (stopped) return;
    net::post(io->io(), [this, f = std::move(f)] {
      if (auto session = newest.lock()) {
        f(*session);
      } else {
        awaitingSession.push_back(std::move(f));
      }
    });
  }
};

namespace {

template <class Stream>
class WsSession : public SessionControl, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  template <class... Args>
  WsSession(std::shared_ptr<FakeWssServer::State> state, tcp::socket socket, Args&... args)
      : state_(std::move(state)), ws_(std::move(socket), args...) {
    ++state_->open;
  }
  // Decremented here, so open falls only when the last handler or parked entry lets go of the
  // session.
  ~WsSession() override { --state_->open; }

  void start() {
    auto self = this->shared_from_this();
    serverHandshake(
        ws_.next_layer(), [self] { self->readUpgrade(); }, [](beast::error_code) {});
  }

  // The WebSocket stream allows one write at a time, so only a push onto an empty queue starts
  // writing; writeNext drains the rest in order.
  void push(FakeWsMessage message) override {
    outgoing_.push_back(std::move(message));
    if (outgoing_.size() == 1) writeNext();
  }

  // Builds the frame header by hand and writes it with the payload as one buffer, beneath the
  // WebSocket layer. A 300-byte text gives the header byte, then 126, then 0x01 and 0x2C as the
  // big-endian length.
  void pushInOneWrite(std::string text) override {
    std::string header = "\x81";
    if (text.size() < 126) {
      header += static_cast<char>(text.size());
    } else {
      header += static_cast<char>(126);
      header += static_cast<char>((text.size() >> 8) & 0xff);
      header += static_cast<char>(text.size() & 0xff);
    }
    // A member, so the bytes outlive the asynchronous write.
    oneWrite_ = header + text;
    auto self = this->shared_from_this();
    net::async_write(ws_.next_layer(), net::buffer(oneWrite_), [self](beast::error_code, std::size_t) {});
  }

  void closeWith(int code) override {
    auto self = this->shared_from_this();
    // Sends a close frame carrying the code; the completion result is ignored.
    ws_.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)), [self](beast::error_code) {});
  }

  // Cuts the TCP connection with no close frame, as a broken network would.
  void drop() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

 private:
  void readUpgrade() {
    auto self = this->shared_from_this();
    http::async_read(ws_.next_layer(), buffer_, request_, [self](beast::error_code ec, std::size_t) {
      // A client that leaves before upgrading is let go without a reply.
      if (ec == http::error::end_of_stream || ec == net::error::eof) return;
      if (ec) {
        // Like a real server, answer what cannot be parsed (a TLS hello on a plain port, say).
        self->raw_ = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        net::async_write(self->ws_.next_layer(), net::buffer(self->raw_),
                         [self](beast::error_code, std::size_t) { self->drop(); });
        return;
      }
      self->onUpgrade();
    });
  }

  void onUpgrade() {
    ReceivedRequest received;
    received.method = std::string(request_.method_string());
    received.target = std::string(request_.target());
    for (const auto& field : request_) {
      received.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    {
      std::lock_guard lock(state_->mutex);
      // Recorded before any refusal or accept, so waitForUpgrades counts refused and ignored
      // upgrades as well.
      state_->upgrades.push_back(received);
      state_->changed.notify_all();
    }
    auto self = this->shared_from_this();
    // Reads and discards from the raw socket and never answers the upgrade.
    if (state_->options.neverUpgrade) return waitForClient();
    if (state_->options.upgradeStatus != 101) {
      refusal_.result(static_cast<unsigned>(state_->options.upgradeStatus));
      refusal_.version(11);
      refusal_.body() = R"({"error":"refused"})";
      refusal_.keep_alive(false);
      refusal_.prepare_payload();
      // Sent with keep_alive false and followed by drop(), so the client sees the status and then
      // the connection ending.
      http::async_write(ws_.next_layer(), refusal_, [self](beast::error_code, std::size_t) { self->drop(); });
      return;
    }
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(64u * 1024u * 1024u);
    // With auto-fragmenting off, each push goes out as a single frame; incoming messages up to 64
    // MiB are accepted.
    ws_.auto_fragment(false);
    ws_.async_accept(request_, [self](beast::error_code ec) {
      if (ec) return;
      // Set only after the accept succeeds, so pushes never reach a session that failed its
      // handshake.
      self->state_->newest = self;
      // std::exchange empties the list before the actions run, so each waiting action runs once,
      // on this session alone.
      for (auto& action : std::exchange(self->state_->awaitingSession, {})) action(*self);
      if (self->state_->options.badTextAfterClose) return self->startBadText();
      if (!self->state_->options.readMessages) {
        std::lock_guard lock(self->state_->mutex);
        // Parked with no read posted, so the client's data piles up unread.
        self->state_->parked.push_back(self);
        return;
      }
      self->readMessage();
    });
  }

  // Raw bytes under the WebSocket layer, so the frame can be cut where a
  // conforming server never would.
  void startBadText() {
    auto self = this->shared_from_this();
    // The header goes out alone, and the payload only after the client next sends something, so
    // the frame is split around a client write.
    raw_ = std::string("\x81\x04", 2);
    net::async_write(ws_.next_layer(), net::buffer(raw_), [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->ws_.next_layer().async_read_some(net::buffer(self->scratch_), [self](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->raw_ = "\xFF\xFE\xFD\xFC";
        net::async_write(self->ws_.next_layer(), net::buffer(self->raw_), [self](beast::error_code ec, std::size_t) {
          if (!ec) self->discardRaw();
        });
      });
    });
  }

  // Reads and ignores what comes. The end of TLS (the client's close_notify)
  // goes unanswered too, so the connection stays until the client drops it.
  void discardRaw() {
    auto self = this->shared_from_this();
    ws_.next_layer().async_read_some(net::buffer(scratch_), [self](beast::error_code ec, std::size_t) {
      // On TLS, eof here means the client ended TLS; the session then waits on the raw socket and
      // sends nothing back. On a plain stream eof just ends the chain.
      if (ec == net::error::eof && std::is_same_v<Stream, TlsStream>) return self->waitForClient();
      if (!ec) self->discardRaw();
    });
  }

  void waitForClient() {
    auto self = this->shared_from_this();
    // Reads the TCP socket directly, below TLS and WebSocket, so nothing is decoded and nothing
    // answered.
    beast::get_lowest_layer(ws_).socket().async_read_some(net::buffer(scratch_),
                                                          [self](beast::error_code ec, std::size_t) {
                                                            if (!ec) self->waitForClient();
                                                          });
  }

  void readMessage() {
    auto self = this->shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
      // The client's close handshake finished; its close code is recorded and reading stops.
      if (ec == websocket::error::closed) {
        std::lock_guard lock(self->state_->mutex);
        self->state_->closeCodes.push_back(static_cast<int>(self->ws_.reason().code));
        self->state_->changed.notify_all();
        return;
      }
      if (ec) return;
      // got_text tells text from binary frames; the buffer is emptied so the next read starts
      // clean.
      FakeWsMessage message{self->ws_.got_text(), beast::buffers_to_string(self->buffer_.data())};
      self->buffer_.consume(self->buffer_.size());
      std::function<std::vector<FakeWsMessage>(const FakeWsMessage&)> handler;
      {
        std::lock_guard lock(self->state_->mutex);
        self->state_->messages.push_back(message);
        self->state_->changed.notify_all();
        // The handler is copied under the lock and called after it is released, so it may call
        // back into the server.
        handler = self->state_->handler;
        if (self->state_->silent) {
          // After stopAnswering the message is still recorded, but the session stops reading and
          // is parked instead.
          self->state_->parked.push_back(self);
          return;
        }
      }
      // The echo is queued first, then the handler's answers in the order returned.
      if (self->state_->options.echo) self->push(message);
      if (handler) {
        for (auto& answer : handler(message)) self->push(std::move(answer));
      }
      self->readMessage();
    });
  }

  void writeNext() {
    auto self = this->shared_from_this();
    // Text or binary is set per message, since the stream keeps the setting between writes.
    ws_.text(outgoing_.front().text);
    ws_.async_write(net::buffer(outgoing_.front().data), [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      // The front is popped only when its write completes, so a non-empty queue always means a
      // write is in flight.
      self->outgoing_.pop_front();
      if (!self->outgoing_.empty()) self->writeNext();
    });
  }

  std::shared_ptr<FakeWssServer::State> state_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> refusal_;
  std::deque<FakeWsMessage> outgoing_;
  std::string raw_;
  std::string oneWrite_;
  std::array<char, 4096> scratch_{};
};

}  // namespace

FakeWssServer::FakeWssServer(FakeWssOptions options) : state_(std::make_shared<State>()) {
  // Options go into State before ServerIo exists, since the accept callback reads them.
  state_->options = options;
  std::weak_ptr<State> weak = state_;
  FakeServerOptions serverOptions{options.hostNames, options.issuer, options.tls};
  // Captures a weak_ptr because State owns the ServerIo that owns this callback.
  state_->io = std::make_unique<ServerIo>(serverOptions, [weak, tls = options.tls](tcp::socket socket) {
    auto state = weak.lock();
    if (!state) return;
    ++state->accepted;
    if (!state->options.readMessages) {
      // A peer that reads nothing fills up at once, not after all that the
      // kernel would let its buffer grow to.
      beast::error_code ignored;
      // 64 KiB: a peer that reads nothing fills up at once, not after all that the kernel would
      // let its buffer grow to.
      socket.set_option(net::socket_base::receive_buffer_size(64 * 1024), ignored);
    }
    if (tls) {
      std::make_shared<WsSession<TlsStream>>(state, std::move(socket), state->io->tlsContext())->start();
    } else {
      std::make_shared<WsSession<PlainStream>>(state, std::move(socket))->start();
    }
  });
}

FakeWssServer::~FakeWssServer() { stop(); }

std::uint16_t FakeWssServer::port() const { return state_->io->port(); }

// The handler's returned messages are pushed to the session that received the message, not to the
// newest one.
void FakeWssServer::onMessage(std::function<std::vector<FakeWsMessage>(const FakeWsMessage&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::vector<ReceivedRequest> FakeWssServer::upgradeRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->upgrades;
}

bool FakeWssServer::waitForUpgrades(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->upgrades.size() >= count; });
}

std::vector<FakeWsMessage> FakeWssServer::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

bool FakeWssServer::waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->messages.size() >= count; });
}

std::vector<int> FakeWssServer::clientCloseCodes() const {
  std::lock_guard lock(state_->mutex);
  return state_->closeCodes;
}

// Counts only close handshakes the client started and finished while the session was reading
// messages.
bool FakeWssServer::waitForClientCloses(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->closeCodes.size() >= count; });
}

void FakeWssServer::pushText(std::string text) {
  state_->withNewest([m = FakeWsMessage{true, std::move(text)}](SessionControl& s) { s.push(m); });
}

void FakeWssServer::pushBinary(std::string bytes) {
  state_->withNewest([m = FakeWsMessage{false, std::move(bytes)}](SessionControl& s) { s.push(m); });
}

void FakeWssServer::pushTextInOneRecord(std::string text) {
  state_->withNewest([text = std::move(text)](SessionControl& s) { s.pushInOneWrite(text); });
}

void FakeWssServer::closeSession(int code) {
  state_->withNewest([code](SessionControl& s) { s.closeWith(code); });
}

// Like every push, this reaches the newest session on the I/O thread, or waits until one has
// upgraded.
void FakeWssServer::dropSession() {
  state_->withNewest([](SessionControl& s) { s.drop(); });
}

void FakeWssServer::stopAnswering() { state_->silent = true; }

std::size_t FakeWssServer::connectionsAccepted() const { return state_->accepted; }

std::size_t FakeWssServer::openConnections() const { return state_->open; }

bool FakeWssServer::waitForNoConnections(std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (state_->open != 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void FakeWssServer::stop() {
  if (state_->stopped) return;
  // Set first, so withNewest posts nothing to an I/O context that is about to go away.
  state_->stopped = true;
  state_->io->stop([this] {
    std::vector<std::shared_ptr<void>> parked;
    {
      std::lock_guard lock(state_->mutex);
      // The parked sessions move into a local vector and are destroyed when this lambda returns,
      // after the thread has joined but while the I/O context still exists.
      parked.swap(state_->parked);
    }
  });
}

}  // namespace velquarin::test
