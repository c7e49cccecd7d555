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
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <thread>
#include <type_traits>

#include "core/codecs.h"
#include "core/http_client.h"
#include "core/proxy_environment.h"
#include "core/transport_config.h"
#include "core/web_socket.h"

namespace velquarin::core {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Tells of every read of the TCP layer that brought bytes. A whole TLS record
// or WebSocket message may take many seconds on a slow link, and the bytes
// on their way show that the peer is alive long before it completes.
class ArrivalWatch {
 public:
  std::function<void()> onBytes;  // on the I/O thread

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t n) const {
    if (n > 0 && onBytes) onBytes();
  }
  void transfer_write_bytes(std::size_t) const noexcept {}
  void on_timer() const noexcept {}
};

}  // namespace

using WatchedTcp = beast::basic_stream<tcp, net::any_io_executor, ArrivalWatch>;
using TlsSocket = websocket::stream<beast::ssl_stream<WatchedTcp>>;
using PlainSocket = websocket::stream<WatchedTcp>;

namespace {

struct Operation {
  bool done = false;
  beast::error_code ec;
  std::string failure;  // text for a failed connect
  std::string data;     // message to send, or the message received
  bool text = false;
};

using Clock = std::chrono::steady_clock;

// The most one read takes in at a time, so a long message shows that the
// peer is alive while it arrives.
constexpr std::size_t kReadPiece = 64 * 1024;

// How much later than its step a look of the watch may come before it is
// taken for time this process did not run.
constexpr std::chrono::milliseconds kLateLook{1000};

std::string wholeMs(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// The route and the name lookup on a thread of its own. Neither a desktop's
// proxy lookup nor getaddrinfo can be interrupted, so a connect that times
// out or a close leaves the job behind to finish on its own; it hands its
// answer over only while someone still waits for it.
struct NameLookupJob {
  struct Answer {
    ProxyRoute route;
    std::vector<tcp::endpoint> endpoints;
    beast::error_code ec;
    std::string failure;  // the route could not be found
  };
  using Deliver = std::function<void(Answer)>;
  // Empty: the connection goes direct without asking.
  using FindRoute = std::function<ProxyRouteAnswer()>;

  std::mutex mutex;
  Deliver deliver;         // empty once abandoned
  std::string waitingFor;  // what the job waits for now, for the time-out's text

  static void start(const std::shared_ptr<NameLookupJob>& job, FindRoute findRoute, std::string host,
                    std::uint16_t port, NameLookup seam) {
    std::thread([job, findRoute = std::move(findRoute), host = std::move(host), port, seam = std::move(seam)] {
      Answer answer;
      try {
        if (findRoute) {
          ProxyRouteAnswer found = findRoute();
          answer.route = std::move(found.route);
          answer.failure = std::move(found.error);
        }
        if (answer.failure.empty()) {
          const bool direct = answer.route.direct();
          const std::string name = direct ? host : answer.route.host;
          const std::uint16_t namePort = direct ? port : answer.route.port;
          job->waitFor(direct ? "name lookup of " + host : "name lookup of " + proxyName(answer.route));
          answer.endpoints = lookUp(name, namePort, seam, answer.ec);
        }
      } catch (...) {
        answer.endpoints.clear();
        answer.ec = net::error::host_not_found;
      }
      std::lock_guard lock(job->mutex);
      if (job->deliver) job->deliver(std::move(answer));
    }).detach();
  }

  static std::vector<tcp::endpoint> lookUp(const std::string& host, std::uint16_t port, const NameLookup& seam,
                                           beast::error_code& ec) {
    std::vector<tcp::endpoint> endpoints;
    if (seam) {
      for (const auto& text : seam(host)) {
        beast::error_code notAnAddress;
        const auto address = net::ip::make_address(text, notAnAddress);
        if (!notAnAddress) endpoints.emplace_back(address, port);
      }
      if (endpoints.empty()) ec = net::error::host_not_found;
    } else {
      net::io_context context;  // a synchronous lookup runs on this thread
      tcp::resolver resolver(context);
      const auto results = resolver.resolve(host, std::to_string(port), ec);
      if (!ec) endpoints.assign(results.begin(), results.end());
    }
    return endpoints;
  }

  void waitFor(std::string what) {
    std::lock_guard lock(mutex);
    waitingFor = std::move(what);
  }

  std::string timeoutText(std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex);
    return waitingFor + " timed out after " + wholeMs(limit);
  }

  void abandon() {
    std::lock_guard lock(mutex);
    deliver = nullptr;
  }
};

std::string peerCloseText(const websocket::close_reason& reason) {
  std::string text = "the server closed the connection (" + std::to_string(reason.code);
  if (!reason.reason.empty()) text += " " + std::string(reason.reason.data(), reason.reason.size());
  return text + ")";
}

std::pair<std::string, std::string> splitHeader(const std::string& line) {
  const auto colon = line.find(':');
  if (colon == std::string::npos) return {line, {}};
  const auto valueStart = line.find_first_not_of(" \t", colon + 1);
  return {line.substr(0, colon), valueStart == std::string::npos ? std::string() : line.substr(valueStart)};
}

}  // namespace

struct WebSocket::Connection {
  Connection(const ParsedUrl& url, std::vector<std::string> headerLines, std::optional<ConnectOverride> route,
             TransportTimeouts limits)
      : target(url),
        headers(std::move(headerLines)),
        override(std::move(route)),
        timeouts(limits),
        upgradeRequestHook(currentUpgradeRequestHook()),
        nameLookup(currentNameLookup()),
        clock(currentWebSocketClock()) {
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
    tcpLayer().rate_policy().onBytes = [this] { heardAt = now(); };
    thread = std::thread([this] { runIo(); });
  }

  ~Connection() {
    if (thread.joinable()) thread.join();
    dropLookup();  // before `io` goes: a late answer must find nobody to post to
  }

  template <class F>
  void withStream(F&& f) {
    if (secureStream) {
      f(*secureStream);
    } else {
      f(*plainStream);
    }
  }

  WatchedTcp& tcpLayer() {
    return secureStream ? beast::get_lowest_layer(*secureStream) : beast::get_lowest_layer(*plainStream);
  }

  void finish(const std::shared_ptr<Operation>& op, beast::error_code ec, std::string failure = {}) {
    std::lock_guard lock(mutex);
    if (op->done) return;
    op->ec = ec;
    op->failure = failure.empty() && ec ? trimErrorText(ec.message()) : std::move(failure);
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
    reading = false;
    dropLookup();
    try {
      endPhase();
      sendTimer.cancel();
      closeTimer.cancel();
      watchTimer.cancel();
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
    // Tests route around the environment's proxy unless they ask for it.
    const bool findRoute = !override || override->proxied;
    if (override && !nameLookup && !findRoute) {
      const tcp::endpoint endpoint(net::ip::address_v4::loopback(), override->hosts.at(target.host));
      connectTo(op, std::vector<tcp::endpoint>{endpoint});
      return;
    }
    armPhaseTimer(timeouts.connect, op);
    auto job = std::make_shared<NameLookupJob>();
    job->waitingFor = findRoute ? "looking up the proxy for " + target.host : "name lookup of " + target.host;
    // Runs on the lookup's thread, under the job's mutex: `io` outlives every
    // job that has not been abandoned.
    job->deliver = [this, op, job = std::weak_ptr(job)](NameLookupJob::Answer answer) {
      net::post(io, [this, op, job, answer = std::move(answer)]() mutable {
        const auto answered = job.lock();
        if (!answered || lookup != answered) return;  // timed out or closed meanwhile
        lookup.reset();
        route = std::move(answer.route);
        if (!answer.failure.empty()) return finish(op, net::error::host_not_found, answer.failure);
        if (override && override->proxied && route.direct()) {
          return finish(op, net::error::host_unreachable,
                        "no test route for host " + target.host + " but through a proxy");
        }
        if (answer.ec) {
          return finish(op, answer.ec,
                        route.direct() ? failureText(answer.ec)
                                       : proxyFailure(ProxyTrouble::Kind::unreachable, 0, failureText(answer.ec)));
        }
        connectTo(op, std::move(answer.endpoints));
      });
    };
    lookup = job;
    const std::uint16_t port = override ? override->hosts.at(target.host) : target.port;
    NameLookupJob::FindRoute find;
    if (findRoute) find = [url = target, limit = timeouts.connect] { return resolveProxyRoute(url, limit); };
    NameLookupJob::start(job, std::move(find), target.host, port, nameLookup);
  }

  void dropLookup() {
    if (lookup) lookup->abandon();
    lookup.reset();
  }

  // One timer bounds each phase of the connect. When it fires during the
  // name lookup, the connect fails at once; later, the socket is closed and
  // the pending step fails.
  void armPhaseTimer(std::chrono::milliseconds limit, std::shared_ptr<Operation> op) {
    const unsigned armed = ++phase;
    phaseTimer.expires_after(limit);
    phaseTimer.async_wait([this, armed, limit, op](beast::error_code ec) {
      if (ec || armed != phase) return;
      if (lookup) {
        const std::string text = lookup->timeoutText(limit);
        dropLookup();
        return finish(op, beast::error::timeout, text);
      }
      timedOut = true;
      forceClose();
    });
  }

  // A timer whose wait has already ended cannot be cancelled: the phase
  // number tells its handler that it came too late.
  void endPhase() {
    ++phase;
    phaseTimer.cancel();
  }

  void connectTo(std::shared_ptr<Operation> op, std::vector<tcp::endpoint> endpoints) {
    armPhaseTimer(timeouts.connect, op);
    tcpLayer().async_connect(endpoints, [this, op](beast::error_code ec, const tcp::endpoint&) {
      if (ec) {
        if (route.direct()) return finish(op, ec, failureText(ec));
        return finish(op, ec, proxyFailure(ProxyTrouble::Kind::unreachable, 0, failureText(ec)));
      }
      // One bound covers the proxy's answer, the TLS handshake and the upgrade.
      armPhaseTimer(timeouts.upgrade, op);
      if (route.direct()) return startTls(op);
      openTunnel(op);
    });
  }

  // The proxy's words for a failure on the way to it, never its credentials.
  std::string proxyFailure(ProxyTrouble::Kind kind, int status, const std::string& cause) const {
    std::string text = describeProxyTrouble(proxyTrouble(route, kind, status));
    if (!cause.empty()) text += ": " + cause;
    return text;
  }

  // Asks the proxy for a tunnel to the server; TLS and the upgrade then run
  // inside it, with the server's own name for SNI and the certificate.
  void openTunnel(std::shared_ptr<Operation> op) {
    if (route.scheme != "http") {
      return finish(op, net::error::operation_not_supported,
                    proxyName(route) + " is a " + route.scheme +
                        " proxy; live engines reach their provider only through an HTTP proxy");
    }
    // A test's redirected host is reached at the fake's own port, as libcurl asks.
    std::string authority = override
                                ? "127.0.0.1:" + std::to_string(override->hosts.at(target.host))
                                : (target.host.find(':') != std::string::npos ? '[' + target.host + ']' : target.host) +
                                      ':' + std::to_string(target.port);
    tunnelRequest.emplace(beast::http::verb::connect, authority, 11);
    tunnelRequest->set(beast::http::field::host, authority);
    tunnelRequest->set(beast::http::field::user_agent, "Velquarin");
    if (!route.user.empty() || !route.password.empty()) {
      tunnelRequest->set(beast::http::field::proxy_authorization,
                         "Basic " + base64Encode(route.user + ":" + route.password));
    }
    beast::http::async_write(tcpLayer(), *tunnelRequest, [this, op](beast::error_code ec, std::size_t) {
      tunnelRequest.reset();  // the credentials go as soon as they are sent
      if (ec) return finish(op, ec, proxyFailure(ProxyTrouble::Kind::silent, 0, failureText(ec)));
      tunnelAnswer.emplace();
      tunnelAnswer->skip(true);  // a tunnel's answer has no body to wait for
      beast::http::async_read_header(
          tcpLayer(), tunnelBuffer, *tunnelAnswer, [this, op](beast::error_code readError, std::size_t) {
            if (readError) {
              const std::string cause = timedOut ? "no answer to the tunnel request within " + wholeMs(timeouts.upgrade)
                                                 : failureText(readError);
              return finish(op, readError, proxyFailure(ProxyTrouble::Kind::silent, 0, cause));
            }
            const int status = static_cast<int>(tunnelAnswer->get().result_int());
            tunnelAnswer.reset();
            // Some proxies answer wrong credentials with 401.
            if (status == 407 || status == 401) {
              return finish(op, websocket::error::upgrade_declined,
                            proxyFailure(ProxyTrouble::Kind::credentials, status, {}));
            }
            if (status / 100 != 2) {
              return finish(op, websocket::error::upgrade_declined,
                            proxyFailure(ProxyTrouble::Kind::refused, status, {}));
            }
            // The server speaks first only once TLS starts: bytes here are not its.
            if (tunnelBuffer.size() != 0) {
              return finish(op, beast::http::error::unexpected_body,
                            proxyName(route) + " sent data before the tunnel was open");
            }
            startTls(op);
          });
    });
  }

  void startTls(std::shared_ptr<Operation> op) {
    if (!secureStream) return upgrade(op);
    SSL* ssl = secureStream->next_layer().native_handle();
    beast::error_code notAnAddress;
    net::ip::make_address(target.host, notAnAddress);
    if (notAnAddress) {
      SSL_set_tlsext_host_name(ssl, target.host.c_str());
      SSL_set1_host(ssl, target.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());  // no SNI for an address
    }
    secureStream->next_layer().async_handshake(net::ssl::stream_base::client, [this, op](beast::error_code tlsError) {
      if (tlsError) return finish(op, tlsError, failureText(tlsError));
      upgrade(op);
    });
  }

  void upgrade(std::shared_ptr<Operation> op) {
    withStream([&](auto& stream) {
      // Our own timers bound every step, so no timer of the stream's outlives a close.
      stream.set_option(
          websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
      stream.set_option(websocket::stream_base::decorator(
          [lines = headers, hook = upgradeRequestHook](websocket::request_type& request) {
            if (hook) hook();
            request.set(beast::http::field::user_agent, "Velquarin");
            for (const auto& line : lines) {
              auto [name, value] = splitHeader(line);
              request.insert(name, value);
            }
          }));
      stream.auto_fragment(false);
      stream.read_message_max(kMaxAnswerBytes);
      stream.control_callback([this](websocket::frame_type, beast::string_view) { heardAt = now(); });
      std::string hostHeader = target.host.find(':') != std::string::npos ? '[' + target.host + ']' : target.host;
      if (target.port != (target.secure ? 443 : 80)) hostHeader += ':' + std::to_string(target.port);
      stream.async_handshake(upgradeResponse, hostHeader, target.path, [this, op](beast::error_code ec) {
        if (ec) return finish(op, ec, failureText(ec));
        endPhase();
        open = true;
        heardAt = now();
        finish(op, {});
      });
    });
  }

  void startRead(std::shared_ptr<Operation> op) {
    if (!open || peerClosed) return finish(op, net::error::not_connected);
    track(op);
    reading = true;
    listeningSince = now();
    if (!watching) lookedAt = listeningSince;
    watch();
    withStream([&](auto& stream) { readPiece(op, stream); });
  }

  template <class Stream>
  void readPiece(const std::shared_ptr<Operation>& op, Stream& stream) {
    stream.async_read_some(readBuffer, kReadPiece, [this, op, &stream](beast::error_code ec, std::size_t) {
      if (!ec) {
        heardAt = now();
        if (!stream.is_message_done()) return readPiece(op, stream);
      }
      reading = false;
      std::string failure;
      if (ec == websocket::error::closed) {
        peerClosed = true;
        failure = peerCloseText(stream.reason());
      } else if (ec) {
        failure = lossReason.empty() ? failureText(ec) : lossReason;
      } else {
        op->text = stream.got_text();
        op->data = beast::buffers_to_string(readBuffer.data());
      }
      readBuffer.consume(readBuffer.size());
      finish(op, ec, std::move(failure));
    });
  }

  // While a receive waits, the watch pings a quiet peer and ends a
  // connection that has gone silent, so a path that died without a word
  // (suspend, a NAT that forgot us, a lost network) is found in seconds, not
  // when a send finally times out. A peer that answers pings stays, however
  // long nobody speaks.
  void watch() {
    if (watching) return;
    watching = true;
    watchTimer.expires_after(watchStep());
    watchTimer.async_wait([this](beast::error_code ec) {
      watching = false;
      if (ec || closing || !reading) return;
      if (!lookAtTheLine()) return;
      watch();
    });
  }

  std::chrono::milliseconds watchStep() const {
    return std::clamp(std::min({timeouts.ping, timeouts.silence, timeouts.closeWait}) / 4,
                      std::chrono::milliseconds(10), std::chrono::milliseconds(250));
  }

  // False once the connection has been given up.
  bool lookAtTheLine() {
    const auto now = this->now();
    // A look that comes far later than its step means that this process was
    // not running (stopped, or the machine asleep): the time it lost says
    // nothing of the peer. The quiet clock starts again and a ping asks
    // whether the peer is still there; only that ping's silence ends it.
    const bool late = now - lookedAt > watchStep() + kLateLook;
    lookedAt = now;
    if (late) listeningSince = now;
    bool streamOpen = false;
    withStream([&](auto& stream) { streamOpen = stream.is_open(); });
    if (!streamOpen) {
      // The stream is failing the connection itself (a bad frame, the peer's
      // close) and waits for the peer to finish the close; a peer that never
      // does must not hold the receive.
      if (!failingSince) failingSince = now;
      if (now - *failingSince < timeouts.closeWait) return true;
      lossReason = "the server did not complete the close of a failed connection within " + wholeMs(timeouts.closeWait);
      forceClose();
      return false;
    }
    const auto quietSince = std::max(heardAt, listeningSince);
    if (now - quietSince >= timeouts.silence) {
      lossReason = "no answer from the server for " + wholeMs(timeouts.silence);
      forceClose();
      return false;
    }
    if (!pinging && (late || now - std::max(quietSince, pingedAt) >= timeouts.ping)) {
      pinging = true;
      pingedAt = now;
      withStream([&](auto& stream) { stream.async_ping({}, [this](beast::error_code) { pinging = false; }); });
    }
    return true;
  }

  void startWrite(std::shared_ptr<Operation> op) {
    if (!open || peerClosed) return finish(op, net::error::not_connected);
    track(op);
    writing = true;
    sendTimer.expires_after(timeouts.send);
    sendTimer.async_wait([this](beast::error_code ec) {
      if (!ec) forceClose();
    });
    withStream([&](auto& stream) {
      stream.text(op->text);
      stream.async_write(net::buffer(op->data), [this, op](beast::error_code ec, std::size_t) {
        writing = false;
        sendTimer.cancel();
        finish(op, ec, ec ? failureText(ec) : std::string());
      });
    });
  }

  void forceClose() {
    beast::error_code ignored;
    tcpLayer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcpLayer().close();
  }

  // `lastText`, when given, goes out as a text message before the close
  // frame, unless a send is still under way; both share the close's bound.
  void startClose(bool sendCloseFrame, std::string lastText) {
    closing = true;
    endPhase();
    dropLookup();
    sendTimer.cancel();
    watchTimer.cancel();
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
      if (!lastText.empty() && !writing) {
        lastMessage = std::move(lastText);
        writing = true;
        withStream([&](auto& stream) {
          stream.text(true);
          stream.async_write(net::buffer(lastMessage), [this](beast::error_code ec, std::size_t) {
            writing = false;
            if (!ec) return sendCloseFrameNow();
            closeTimer.cancel();
            forceClose();
          });
        });
      } else {
        sendCloseFrameNow();
      }
    } else {
      forceClose();
    }
    work.reset();
  }

  void sendCloseFrameNow() {
    withStream([&](auto& stream) {
      stream.async_close(websocket::close_code::normal, [this](beast::error_code) {
        closeTimer.cancel();
        forceClose();
      });
    });
  }

  // Wakes every waiter at once, then ends the connection on its thread and
  // joins it. Runs once per connection, never on the I/O thread.
  void shutDown(bool sendCloseFrame, std::string lastText = {}) {
    {
      std::lock_guard lock(mutex);
      ending = true;
      changed.notify_all();
    }
    net::post(io, [this, sendCloseFrame, text = std::move(lastText)]() mutable {
      startClose(sendCloseFrame, std::move(text));
    });
    if (thread.joinable()) thread.join();
  }

  const ParsedUrl target;
  const std::vector<std::string> headers;
  const std::optional<ConnectOverride> override;
  const TransportTimeouts timeouts;
  const std::function<void()> upgradeRequestHook;
  const NameLookup nameLookup;
  const std::function<Clock::time_point()> clock;
  Clock::time_point now() const { return clock ? clock() : Clock::now(); }

  net::io_context io;
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  net::ssl::context tls{net::ssl::context::tls_client};
  net::steady_timer phaseTimer{io};
  net::steady_timer sendTimer{io};
  net::steady_timer closeTimer{io};
  net::steady_timer watchTimer{io};
  std::optional<TlsSocket> secureStream;
  std::optional<PlainSocket> plainStream;
  beast::http::response<beast::http::string_body> upgradeResponse;
  ProxyRoute route;  // set once the lookup has answered; direct until then
  std::optional<beast::http::request<beast::http::empty_body>> tunnelRequest;
  std::optional<beast::http::response_parser<beast::http::empty_body>> tunnelAnswer;
  beast::flat_buffer tunnelBuffer;
  beast::flat_buffer readBuffer;
  std::string lastMessage;
  // I/O thread only, from here to the mutex:
  std::shared_ptr<NameLookupJob> lookup;  // the lookup this connection waits for
  unsigned phase = 0;                     // counts the connect's timed phases
  bool open = false;
  bool peerClosed = false;
  bool timedOut = false;
  bool closing = false;
  bool reading = false;  // a receive is waiting
  bool writing = false;  // a message is being sent
  bool watching = false;
  bool pinging = false;
  Clock::time_point heardAt;         // the last frame or part of a message from the peer
  Clock::time_point listeningSince;  // the start of the current receive
  Clock::time_point pingedAt;
  Clock::time_point lookedAt;  // the watch's last look at the line
  std::optional<Clock::time_point> failingSince;
  std::string lossReason;  // why the watch gave the connection up

  std::mutex mutex;
  std::condition_variable changed;
  bool ending = false;
  std::vector<std::shared_ptr<Operation>> pending;
  bool upgraded = false;  // guarded by the WebSocket's mutex: sends and receives may start
  bool lost = false;      // guarded by the WebSocket's mutex: its loss has been noted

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

  auto connection = std::make_shared<Connection>(parsed, headers, std::move(override), currentTransportTimeouts());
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
  auto op = std::make_shared<Operation>();
  bool finished = false;
  {
    std::lock_guard sending(connection->sendMutex);
    op->data = data;
    op->text = text;
    net::post(connection->io, [c = connection.get(), op] { c->startWrite(op); });
    finished = connection->wait(op);
  }
  const bool sent = finished && !op->ec;
  if (!sent) {
    if (finished) noteLoss(connection, "a send failed: " + op->failure);
    closeConnection(connection, {});  // the receiving thread now sees the loss
  }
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
  if (op->ec) noteLoss(connection, op->failure);
  if (op->ec == websocket::error::closed) return WebSocketMessage{false, {}, true};
  if (op->ec) return std::nullopt;
  return WebSocketMessage{op->text, std::move(op->data), false};
}

std::string WebSocket::lossReason() const {
  std::lock_guard lock(mutex_);
  return lossReason_;
}

void WebSocket::noteLoss(const std::shared_ptr<Connection>& connection, std::string reason) {
  std::lock_guard lock(mutex_);
  // The first word on a connection is the one that says why it went.
  if (connection_ == connection && !connection->lost) {
    connection->lost = true;
    lossReason_ = std::move(reason);
  }
}

void WebSocket::close() { closeConnection(nullptr, {}); }

void WebSocket::close(const std::string& lastText) { closeConnection(nullptr, lastText); }

void WebSocket::closeConnection(const std::shared_ptr<Connection>& only, const std::string& lastText) {
  std::shared_ptr<Connection> connection;
  {
    std::lock_guard lock(mutex_);
    // A send that failed on a connection since replaced must not close the new one.
    if (closed_ || (only && connection_ != only)) return;
    closed_ = true;
    connection = std::move(connection_);
    connection_.reset();
  }
  if (connection) connection->shutDown(true, lastText);
}

}  // namespace velquarin::core
