/*
 * Serves scripted HTTP or HTTPS answers on a loopback port and records every request it parses.
 * ServerIo hands each accepted socket to a new HttpSession, which runs handshake, read, reply
 * choice, delay and then the reply's action, all on the one I/O thread; a session stays alive only
 * through the shared_ptr its pending handlers capture. Every session shares one State: the request
 * log, queue, handler and fallback sit under its mutex, and atomic counters track connections for
 * the test thread. Test-side setters take the same mutex, so a change is seen by the next request
 * recorded after it.
 */
#include "support/fake_https_server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/fake_server_io.h"

namespace velquarin::test {

namespace http = boost::beast::http;
using namespace detail;

namespace {

// Compares header names case-insensitively, the way HTTP treats them. The cast to unsigned char
// keeps bytes above 127 from reaching tolower as negative values.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string ReceivedRequest::header(std::string_view name) const {
  // Scans in arrival order, so with two headers of that name the first one wins.
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) return value;
  }
  return {};
}

// Counts repeats, so a request that sent "Authorization" twice gives 2 here, which header() alone
// cannot show.
std::size_t ReceivedRequest::headerCount(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); }));
}

FakeReply FakeReply::answer(int status, std::string body, HeaderList headers) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

FakeReply FakeReply::drop() {
  FakeReply reply;
  reply.action = Action::Drop;
  return reply;
}

FakeReply FakeReply::hold() {
  FakeReply reply;
  reply.action = Action::Hold;
  return reply;
}

FakeReply FakeReply::stallMidBody(int status, std::string body) {
  FakeReply reply = answer(status, std::move(body));
  reply.action = Action::StallMidBody;
  return reply;
}

FakeReply FakeReply::drip(int status, std::string body, std::chrono::milliseconds every) {
  FakeReply reply = answer(status, std::move(body));
  reply.action = Action::Drip;
  reply.dripEvery = every;
  return reply;
}

// Copies the whole reply and changes only the delay, so FakeReply::drop().after(100ms) still
// drops, just 100 ms later.
FakeReply FakeReply::after(std::chrono::milliseconds wait) const {
  FakeReply reply = *this;
  reply.delay = wait;
  return reply;
}

// Shared by the server object and every live session; sessions hold it by shared_ptr, so it
// outlives the FakeHttpsServer until the last session ends.
struct FakeHttpsServer::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<ReceivedRequest> requests;
  std::deque<FakeReply> queued;
  std::function<FakeReply(const ReceivedRequest&)> handler;
  FakeReply fallback;
  // Atomic because the I/O thread changes these while the test thread reads them without the
  // mutex.
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};
  std::unique_ptr<ServerIo> io;

  // Picks the answer for one request in priority order: the front of the queue, else the handler,
  // else the fallback.
  FakeReply record(ReceivedRequest request) {
    std::function<FakeReply(const ReceivedRequest&)> chosenHandler;
    std::optional<FakeReply> answer;
    {
      std::lock_guard lock(mutex);
      // The request is logged and waiters woken before the answer is chosen, so waitForRequests
      // can return before the reply has gone out.
      requests.push_back(request);
      changed.notify_all();
      if (!queued.empty()) {
        answer = std::move(queued.front());
        queued.pop_front();
      } else if (handler) {
        // The handler is copied out and called after the lock is released, so it may call reply(),
        // queue() or requests() without deadlocking on the mutex.
        chosenHandler = handler;
      } else {
        answer = fallback;
      }
    }
    return answer ? *answer : chosenHandler(request);
  }
};

namespace {

ReceivedRequest toReceived(const http::request<http::string_body>& request) {
  ReceivedRequest received;
  received.method = std::string(request.method_string());
  received.target = std::string(request.target());
  for (const auto& field : request) {
    received.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  received.body = request.body();
  return received;
}

// One connection, able to serve several requests in turn when the client keeps it alive. Stream is
// either the TLS or the plain stream.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // Args carries the TLS context for TlsStream and nothing for PlainStream. The timer shares the
  // stream's executor, so its handlers run on the I/O thread.
  template <class... Args>
  HttpSession(std::shared_ptr<FakeHttpsServer::State> state, tcp::socket socket, Args&... args)
      : state_(std::move(state)), stream_(std::move(socket), args...), timer_(stream_.get_executor()) {
    // The count goes up here and down in the destructor, so it tracks live sessions, not open
    // sockets.
    ++state_->open;
  }
  ~HttpSession() { --state_->open; }

  void start() {
    auto self = this->shared_from_this();
    // A failed handshake is ignored; no handler then holds self, so the session is destroyed and
    // its connection closed.
    serverHandshake(
        stream_, [self] { self->readRequest(); }, [self](beast::error_code) {});
  }

 private:
  void readRequest() {
    // A fresh parser for each request, since a parser reads only one message. buffer_ is kept, so
    // bytes that arrived after the previous request are not lost.
    parser_.emplace();
    // Limits: 512 MiB of body and 1 MiB of headers.
    parser_->body_limit(512u * 1024u * 1024u);
    parser_->header_limit(1024u * 1024u);
    auto self = this->shared_from_this();
    http::async_read(stream_, buffer_, *parser_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->onBadRequest(ec);
      self->onRequest();
    });
  }

  void onBadRequest(beast::error_code ec) {
    // A client that closes or resets is let go without a reply.
    if (ec == http::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset) return;
    // Like a real server, answer what cannot be parsed (a TLS hello on a plain port, say).
    raw_ = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    auto self = this->shared_from_this();
    // raw_ is a member so its bytes stay alive until the asynchronous write is done.
    net::async_write(stream_, net::buffer(raw_), [self](beast::error_code, std::size_t) { self->closeNow(); });
  }

  void onRequest() {
    const auto& request = parser_->get();
    keepAlive_ = request.keep_alive();
    reply_ = state_->record(toReceived(request));
    auto self = this->shared_from_this();
    // The reply is fetched at once but sent through the timer even when delay is 0, so act()
    // always runs later on the I/O thread. A cancelled timer means nothing is sent.
    timer_.expires_after(reply_.delay);
    timer_.async_wait([self](beast::error_code ec) {
      if (!ec) self->act();
    });
  }

  void act() {
    auto self = this->shared_from_this();
    switch (reply_.action) {
      case FakeReply::Action::Drop: return closeNow();
      case FakeReply::Action::Hold: return waitForClient();
      case FakeReply::Action::StallMidBody: {
        // Written as raw text rather than through beast so the body can be cut short. With a
        // 10-byte body the headers promise 10 and only 5 follow; with 7 bytes only 3 follow.
        raw_ = "HTTP/1.1 " + std::to_string(reply_.status) + " Fake\r\n";
        for (const auto& [name, value] : reply_.headers) raw_ += name + ": " + value + "\r\n";
        raw_ += "Content-Length: " + std::to_string(reply_.body.size()) + "\r\n\r\n";
        raw_ += reply_.body.substr(0, reply_.body.size() / 2);
        net::async_write(stream_, net::buffer(raw_), [self](beast::error_code ec, std::size_t) {
          // After the partial write the connection is only kept open, never finished.
          if (!ec) self->waitForClient();
        });
        return;
      }
      case FakeReply::Action::Drip: {
        raw_ = "HTTP/1.1 " + std::to_string(reply_.status) + " Fake\r\n";
        for (const auto& [name, value] : reply_.headers) raw_ += name + ": " + value + "\r\n";
        // The full length is promised up front and the body follows byte by byte from dripFrom.
        raw_ += "Content-Length: " + std::to_string(reply_.body.size()) + "\r\nConnection: close\r\n\r\n";
        net::async_write(stream_, net::buffer(raw_), [self](beast::error_code ec, std::size_t) {
          if (!ec) self->dripFrom(0);
        });
        return;
      }
      case FakeReply::Action::Answer: break;
    }
    // Reset so headers from an earlier answer on the same connection do not carry over.
    response_ = {};
    response_.result(static_cast<unsigned>(reply_.status));
    response_.version(11);
    bool hasLength = false;
    for (const auto& [name, value] : reply_.headers) {
      response_.insert(name, value);
      hasLength = hasLength || sameName(name, "Content-Length");
    }
    response_.body() = reply_.body;
    // prepare_payload sets Content-Length from the body only when the reply gave none, so a test
    // can send a given length unchanged.
    if (!hasLength) response_.prepare_payload();
    response_.keep_alive(keepAlive_);
    http::async_write(stream_, response_, [self](beast::error_code ec, std::size_t) {
      if (ec) return;
      // A keep-alive connection goes back to reading the next request; any other is closed once
      // the answer is written.
      if (self->keepAlive_) return self->readRequest();
      self->closeNow();
    });
  }

  // Sends one byte per timer tick and closes after the last. A 4-byte body with every = 50 ms
  // takes four ticks, about 200 ms; an empty body closes at once.
  void dripFrom(std::size_t at) {
    if (at >= reply_.body.size()) return closeNow();
    auto self = this->shared_from_this();
    timer_.expires_after(reply_.dripEvery);
    timer_.async_wait([self, at](beast::error_code ec) {
      if (ec) return;
      net::async_write(self->stream_, net::buffer(self->reply_.body.data() + at, 1),
                       [self, at](beast::error_code ec, std::size_t) {
                         if (!ec) self->dripFrom(at + 1);
                       });
    });
  }

  // Keeps the connection open, reading nothing of use, until the client leaves.
  void waitForClient() {
    // Anything read into scratch_ is discarded; the chain ends at the first error, usually the
    // client closing, and then the session is released.
    auto self = this->shared_from_this();
    stream_.async_read_some(net::buffer(scratch_), [self](beast::error_code ec, std::size_t) {
      if (!ec) self->waitForClient();
    });
  }

  void closeNow() {
    beast::error_code ignored;
    // Works on the TCP socket below any TLS layer, so the connection is cut with no further bytes
    // from the session.
    beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream_).close();
  }

  std::shared_ptr<FakeHttpsServer::State> state_;
  Stream stream_;
  net::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  FakeReply reply_;
  std::string raw_;
  std::array<char, 4096> scratch_{};
  bool keepAlive_ = false;
};

}  // namespace

// The accept callback captures a weak_ptr, because State owns the ServerIo that owns the callback;
// a shared_ptr there would keep State alive forever.
FakeHttpsServer::FakeHttpsServer(FakeServerOptions options) : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  state_->io = std::make_unique<ServerIo>(options, [weak, tls = options.tls](tcp::socket socket) {
    auto state = weak.lock();
    if (!state) return;
    // Counted before the session exists, so connectionsAccepted also counts connections whose
    // handshake later fails.
    ++state->accepted;
    if (tls) {
      std::make_shared<HttpSession<TlsStream>>(state, std::move(socket), state->io->tlsContext())->start();
    } else {
      std::make_shared<HttpSession<PlainStream>>(state, std::move(socket))->start();
    }
  });
}

FakeHttpsServer::~FakeHttpsServer() { stop(); }

std::uint16_t FakeHttpsServer::port() const { return state_->io->port(); }

void FakeHttpsServer::reply(FakeReply answer) {
  // Replaces the answer used when the queue is empty and no handler is set.
  std::lock_guard lock(state_->mutex);
  state_->fallback = std::move(answer);
}

void FakeHttpsServer::queue(FakeReply answer) {
  std::lock_guard lock(state_->mutex);
  state_->queued.push_back(std::move(answer));
}

// The handler is used only once the queue is empty; queued replies still take priority.
void FakeHttpsServer::handle(std::function<FakeReply(const ReceivedRequest&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

// Returns a copy, so the caller can read it while new requests keep arriving.
std::vector<ReceivedRequest> FakeHttpsServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool FakeHttpsServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Returns false when fewer than count requests have arrived by the timeout; requests recorded
  // earlier count as well.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

std::size_t FakeHttpsServer::connectionsAccepted() const { return state_->accepted; }

std::size_t FakeHttpsServer::openConnections() const { return state_->open; }

// open has no condition variable behind it, so this polls it every 5 ms until it reaches zero or
// the timeout passes.
bool FakeHttpsServer::waitForNoConnections(std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (state_->open != 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void FakeHttpsServer::stop() {
  // Safe to call again: the destructor calls it after any explicit stop(), and ServerIo::stop
  // returns at once the second time.
  if (state_->io) state_->io->stop();
}

}  // namespace velquarin::test
