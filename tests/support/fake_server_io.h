// Plumbing shared by the loopback fakes (internal to tests/support): an I/O
// thread, a listening socket on 127.0.0.1 with an ephemeral port, and the
// TLS context holding the host certificate.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <functional>
#include <memory>
#include <thread>

#include "support/fake_https_server.h"

namespace velquarin::test::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainStream = beast::tcp_stream;

class ServerIo {
 public:
  // `accept` runs on the I/O thread for every new connection.
  ServerIo(const FakeServerOptions& options, std::function<void(tcp::socket)> accept);
  ~ServerIo();
  ServerIo(const ServerIo&) = delete;
  ServerIo& operator=(const ServerIo&) = delete;

  std::uint16_t port() const { return port_; }
  bool tls() const { return tlsOn_; }
  net::io_context& io() { return *io_; }
  net::ssl::context& tlsContext() { return tlsContext_; }
  // Closes the listening socket and every connection, joins the thread.
  // `afterJoin` runs once the thread has ended, while the sockets' I/O
  // context still exists (to release sessions held outside it).
  void stop(const std::function<void()>& afterJoin = {});

 private:
  void acceptNext();

  std::unique_ptr<net::io_context> io_;
  net::ssl::context tlsContext_{net::ssl::context::tls_server};
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::function<void(tcp::socket)> accept_;
  std::uint16_t port_ = 0;
  bool tlsOn_ = true;
  std::thread thread_;
};

// Runs `f` with the TLS handshake done (or at once for plain streams);
// `failed` gets the error when the handshake fails.
template <class Stream, class Then, class Failed>
void serverHandshake(Stream& stream, Then then, Failed failed) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    stream.async_handshake(net::ssl::stream_base::server, [&stream, then, failed](beast::error_code ec) {
      beast::get_lowest_layer(stream).expires_never();
      if (ec) return failed(ec);
      then();
    });
  } else {
    (void)failed;
    then();
  }
}

}  // namespace velquarin::test::detail
