// The WebSocket client on Boost.Beast: every connection has one I/O thread
// running its asynchronous operations; the blocking calls post work to it and
// wait for the result, or for `close`, whichever comes first.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <thread>
#include <type_traits>

#include "core/http_client.h"
#include "core/transport_config.h"
#include "core/web_socket.h"

namespace velquarin::core {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using PlainSocket = websocket::stream<beast::tcp_stream>;

namespace {

struct Operation {
  bool done = false;
  beast::error_code ec;
  std::string failure;  // text for a failed connect
  std::string data;     // message to send, or the message received
  bool text = false;
};

std::pair<std::string, std::string> splitHeader(const std::string& line) {
  const auto colon = line.find(':');
  if (colon == std::string::npos) return {line, {}};
  const auto valueStart = line.find_first_not_of(" \t", colon + 1);
  return {line.substr(0, colon), valueStart == std::string::npos ? std::string() : line.substr(valueStart)};
}

}  // namespace

struct WebSocket::Connection {
  Connection(const ParsedUrl& url, std::vector<std::string> headerLines,
             std::optional<ConnectOverride> route, TransportTimeouts limits)
      : target(url),
        headers(std::move(headerLines)),
        override(std::move(route)),
        timeouts(limits),
        upgradeRequestHook(currentUpgradeRequestHook()) {
    if (target.secure) {
      tls.set_verify_mode(net::ssl::verify_peer);
      SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
      beast::error_code ec;
      if (override) {
        tls.load_verify_file(override->caFile.string(), ec);
      } else {
        tls.set_default_verify_paths(ec);
      }
      secureStream.emplace(io, tls);
    } else {
      plainStream.emplace(io);
    }
    thread = std::thread([this] { runIo(); });
  }

  ~Connection() {
    if (thread.joinable()) thread.join();
  }

  template <class F>
  void withStream(F&& f) {
    if (secureStream) {
      f(*secureStream);
    } else {
      f(*plainStream);
    }
  }

  beast::tcp_stream& tcpLayer() {
    return secureStream ? beast::get_lowest_layer(*secureStream) : beast::get_lowest_layer(*plainStream);
  }

  void finish(const std::shared_ptr<Operation>& op, beast::error_code ec, std::string failure = {}) {
    std::lock_guard lock(mutex);
    if (op->done) return;
    op->ec = ec;
    op->failure = std::move(failure);
    op->done = true;
    changed.notify_all();
  }

  // The operations started and not yet finished; what a throwing handler
  // leaves behind is failed by `abandon`.
  void track(const std::shared_ptr<Operation>& op) {
    std::lock_guard lock(mutex);
    std::erase_if(pending, [](const auto& started) { return started->done; });
    pending.push_back(op);
  }

  // Waits for the operation or for `close`; true when the operation finished first.
  bool wait(const std::shared_ptr<Operation>& op) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return op->done || ending; });
    return !ending;
  }

  std::string failureText(beast::error_code ec) {
    std::string text = ec.message();
    if (secureStream && ec.category() == net::error::get_ssl_category()) {
      const long verify = SSL_get_verify_result(secureStream->next_layer().native_handle());
      if (verify != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(verify);
    }
    if (timedOut) text = beast::error_code(beast::error::timeout).message();
    if (ec == websocket::error::upgrade_declined) {
      text += " (HTTP " + std::to_string(upgradeResponse.result_int()) + ")";
    }
    return trimErrorText(std::move(text));
  }

  // --- on the I/O thread ---

  void runIo() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        abandon(e.what());
      } catch (...) {
        abandon("unexpected failure on the connection's thread");
      }
    }
  }

  // A handler threw, so the operation it served will never complete: the
  // connection ends and every pending call returns with the reason.
  void abandon(const std::string& reason) {
    open = false;
    try {
      phaseTimer.cancel();
      sendTimer.cancel();
      closeTimer.cancel();
      forceClose();
    } catch (...) {
      // Already closed as far as the socket is concerned.
    }
    std::vector<std::shared_ptr<Operation>> unfinished;
    {
      std::lock_guard lock(mutex);
      unfinished.swap(pending);
      if (ending) work.reset();  // the throw may have skipped the end of `startClose`
    }
    const std::string text = trimErrorText(reason);
    for (const auto& op : unfinished) finish(op, net::error::make_error_code(net::error::fault), text);
  }

  void startConnect(std::shared_ptr<Operation> op) {
    track(op);
    if (override) {
      const tcp::endpoint endpoint(net::ip::address_v4::loopback(), override->hosts.at(target.host));
      connectTo(op, std::vector<tcp::endpoint>{endpoint});
      return;
    }
    armPhaseTimer(timeouts.connect);
    resolver.async_resolve(target.host, std::to_string(target.port),
                           [this, op](beast::error_code ec, tcp::resolver::results_type results) {
                             if (ec) return finish(op, ec, failureText(ec));
                             connectTo(op, std::vector<tcp::endpoint>(results.begin(), results.end()));
                           });
  }

  // One timer bounds each phase of the connect; when it fires, the socket is
  // closed and the pending step fails.
  void armPhaseTimer(std::chrono::milliseconds limit) {
    phaseTimer.expires_after(limit);
    phaseTimer.async_wait([this](beast::error_code ec) {
      if (ec) return;
      timedOut = true;
      forceClose();
    });
  }

  void connectTo(std::shared_ptr<Operation> op, std::vector<tcp::endpoint> endpoints) {
    if (override) armPhaseTimer(timeouts.connect);
    tcpLayer().async_connect(endpoints, [this, op](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return finish(op, ec, failureText(ec));
      armPhaseTimer(timeouts.upgrade);
      if (secureStream) {
        SSL* ssl = secureStream->next_layer().native_handle();
        beast::error_code notAnAddress;
        net::ip::make_address(target.host, notAnAddress);
        if (notAnAddress) {
          SSL_set_tlsext_host_name(ssl, target.host.c_str());
          SSL_set1_host(ssl, target.host.c_str());
        } else {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());  // no SNI for an address
        }
        secureStream->next_layer().async_handshake(net::ssl::stream_base::client,
                                                   [this, op](beast::error_code tlsError) {
                                                     if (tlsError) {
                                                       return finish(op, tlsError, failureText(tlsError));
                                                     }
                                                     upgrade(op);
                                                   });
      } else {
        upgrade(op);
      }
    });
  }

  void upgrade(std::shared_ptr<Operation> op) {
    withStream([&](auto& stream) {
      // Our own timers bound every step, so no timer of the stream's outlives a close.
      stream.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                        websocket::stream_base::none(), false});
      stream.set_option(websocket::stream_base::decorator([lines = headers, hook = upgradeRequestHook](
                                                              websocket::request_type& request) {
        if (hook) hook();
        request.set(beast::http::field::user_agent, "Velquarin");
        for (const auto& line : lines) {
          auto [name, value] = splitHeader(line);
          request.insert(name, value);
        }
      }));
      stream.auto_fragment(false);
      stream.read_message_max(kMaxAnswerBytes);
      std::string hostHeader = target.host.find(':') != std::string::npos ? '[' + target.host + ']' : target.host;
      if (target.port != (target.secure ? 443 : 80)) hostHeader += ':' + std::to_string(target.port);
      stream.async_handshake(upgradeResponse, hostHeader, target.path, [this, op](beast::error_code ec) {
        if (ec) return finish(op, ec, failureText(ec));
        phaseTimer.cancel();
        open = true;
        finish(op, {});
      });
    });
  }

  void startRead(std::shared_ptr<Operation> op) {
    if (!open || peerClosed) return finish(op, net::error::not_connected);
    track(op);
    withStream([&](auto& stream) {
      stream.async_read(readBuffer, [this, op, &stream](beast::error_code ec, std::size_t) {
        if (ec == websocket::error::closed) peerClosed = true;
        if (!ec) {
          op->text = stream.got_text();
          op->data = beast::buffers_to_string(readBuffer.data());
        }
        readBuffer.consume(readBuffer.size());
        finish(op, ec);
      });
    });
  }

  void startWrite(std::shared_ptr<Operation> op) {
    if (!open || peerClosed) return finish(op, net::error::not_connected);
    track(op);
    sendTimer.expires_after(timeouts.send);
    sendTimer.async_wait([this](beast::error_code ec) {
      if (!ec) forceClose();
    });
    withStream([&](auto& stream) {
      stream.text(op->text);
      stream.async_write(net::buffer(op->data), [this, op](beast::error_code ec, std::size_t) {
        sendTimer.cancel();
        finish(op, ec);
      });
    });
  }

  void forceClose() {
    beast::error_code ignored;
    resolver.cancel();
    tcpLayer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcpLayer().close();
  }

  void startClose(bool sendCloseFrame) {
    phaseTimer.cancel();
    sendTimer.cancel();
    if (sendCloseFrame && open && !peerClosed) {
      closeTimer.expires_after(timeouts.closeWait);
      closeTimer.async_wait([this](beast::error_code ec) {
        if (ec) return;
        forceClose();
        // A read that failed the connection while the close held the write
        // side waits for that side, and the close waits for the read side:
        // neither wakes when the socket closes. Every caller has already
        // been released, so the pending handlers are dropped unrun.
        io.stop();
      });
      withStream([&](auto& stream) {
        stream.async_close(websocket::close_code::normal, [this](beast::error_code) {
          closeTimer.cancel();
          forceClose();
        });
      });
    } else {
      forceClose();
    }
    work.reset();
  }

  // Wakes every waiter at once, then ends the connection on its thread and
  // joins it. Runs once per connection, never on the I/O thread.
  void shutDown(bool sendCloseFrame) {
    {
      std::lock_guard lock(mutex);
      ending = true;
      changed.notify_all();
    }
    net::post(io, [this, sendCloseFrame] { startClose(sendCloseFrame); });
    if (thread.joinable()) thread.join();
  }

  const ParsedUrl target;
  const std::vector<std::string> headers;
  const std::optional<ConnectOverride> override;
  const TransportTimeouts timeouts;
  const std::function<void()> upgradeRequestHook;

  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  net::ssl::context tls{net::ssl::context::tls_client};
  tcp::resolver resolver{io};
  net::steady_timer phaseTimer{io};
  net::steady_timer sendTimer{io};
  net::steady_timer closeTimer{io};
  std::optional<TlsSocket> secureStream;
  std::optional<PlainSocket> plainStream;
  beast::http::response<beast::http::string_body> upgradeResponse;
  beast::flat_buffer readBuffer;
  bool open = false;        // I/O thread only
  bool peerClosed = false;  // I/O thread only
  bool timedOut = false;    // I/O thread only

  std::mutex mutex;
  std::condition_variable changed;
  bool ending = false;
  std::vector<std::shared_ptr<Operation>> pending;
  bool upgraded = false;  // guarded by the WebSocket's mutex: sends and receives may start

  std::mutex sendMutex;     // one send at a time
  std::mutex receiveMutex;  // one receive at a time

  std::thread thread;  // last: it starts once everything above exists
};

WebSocket::WebSocket() = default;

WebSocket::~WebSocket() { close(); }

std::string WebSocket::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

bool WebSocket::connect(const std::string& url, const std::vector<std::string>& headers) {
  close();
  {
    std::lock_guard lock(mutex_);
    closed_ = false;
  }
  auto fail = [this](std::string text) {
    std::lock_guard lock(mutex_);
    error_ = std::move(text);
    return false;
  };
  const ParsedUrl parsed = parseUrl(url);
  if (!parsed.valid) return fail(std::string(kMalformedUrlError));
  if (!headerLinesAreSafe(headers)) return fail(std::string(kUnsafeHeaderError));
  auto override = currentConnectOverride();
  if (override && override->hosts.count(parsed.host) == 0) {
    return fail("no test route for host " + parsed.host);
  }

  auto connection = std::make_shared<Connection>(parsed, headers, std::move(override),
                                                 currentTransportTimeouts());
  bool closedMeanwhile = false;
  {
    std::lock_guard lock(mutex_);
    closedMeanwhile = closed_;
    if (!closedMeanwhile) connection_ = connection;
  }
  const std::string cancelled = trimErrorText(net::error::make_error_code(net::error::operation_aborted).message());
  if (closedMeanwhile) {
    connection->shutDown(false);
    return fail(cancelled);
  }

  auto op = std::make_shared<Operation>();
  net::post(connection->io, [connection = connection.get(), op] { connection->startConnect(op); });
  if (!connection->wait(op)) return fail(cancelled);  // `close` owns the shutdown
  bool mine = false;
  {
    std::lock_guard lock(mutex_);
    if (connection_ == connection) {
      mine = true;
      if (!op->ec) {
        connection->upgraded = true;
      } else {
        connection_.reset();
      }
    }
  }
  if (!op->ec) return mine || fail(cancelled);
  if (mine) connection->shutDown(false);
  return fail(op->failure);
}

std::shared_ptr<WebSocket::Connection> WebSocket::openConnection() const {
  std::lock_guard lock(mutex_);
  if (closed_ || !connection_ || !connection_->upgraded) return nullptr;
  return connection_;
}

bool WebSocket::send(const std::string& data, bool text) {
  // Before the upgrade completes there is nothing to send on, and the
  // connection being made is not this call's to close.
  const auto connection = openConnection();
  if (!connection) return false;
  if (data.empty()) return false;
  bool sent = false;
  {
    std::lock_guard sending(connection->sendMutex);
    auto op = std::make_shared<Operation>();
    op->data = data;
    op->text = text;
    net::post(connection->io, [c = connection.get(), op] { c->startWrite(op); });
    sent = connection->wait(op) && !op->ec;
  }
  if (!sent) closeConnection(connection);  // the receiving thread now sees the loss
  return sent;
}

bool WebSocket::sendText(const std::string& text) { return send(text, true); }

bool WebSocket::sendBinary(const std::string& bytes) { return send(bytes, false); }

std::optional<WebSocketMessage> WebSocket::receive() {
  const auto connection = openConnection();
  if (!connection) return std::nullopt;
  std::lock_guard receiving(connection->receiveMutex);
  auto op = std::make_shared<Operation>();
  net::post(connection->io, [c = connection.get(), op] { c->startRead(op); });
  if (!connection->wait(op)) return std::nullopt;
  if (op->ec == websocket::error::closed) return WebSocketMessage{false, {}, true};
  if (op->ec) return std::nullopt;
  return WebSocketMessage{op->text, std::move(op->data), false};
}

void WebSocket::close() { closeConnection(nullptr); }

void WebSocket::closeConnection(const std::shared_ptr<Connection>& only) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    // A send that failed on a connection since replaced must not close the new one.
    if (closed_ || (only && connection_ != only)) return;
    closed_ = true;
    connection = std::move(connection_);
    connection_.reset();
  }
  if (connection) connection->shutDown(true);
}

}  // namespace velquarin::core
