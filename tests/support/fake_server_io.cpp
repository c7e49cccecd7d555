/*
 * Owns the I/O context, TLS context and listening socket that both fakes build on; the constructor
 * loads the certificate, binds to port 0, starts accepting and only then starts the thread, and
 * stop() takes them down again.
 */
#include "support/fake_server_io.h"

#include <boost/asio/post.hpp>

namespace velquarin::test::detail {

ServerIo::ServerIo(const FakeServerOptions& options, std::function<void(tcp::socket)> accept)
    : io_(std::make_unique<net::io_context>()), accept_(std::move(accept)), tlsOn_(options.tls) {
  if (tlsOn_) {
    const auto files = hostCertificate(options.hostNames, options.issuer);
    tlsContext_.use_certificate_chain_file(files.certificate.string());
    tlsContext_.use_private_key_file(files.privateKey.string(), net::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port, which is read back right after.
  acceptor_ = std::make_unique<tcp::acceptor>(*io_, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  port_ = acceptor_->local_endpoint().port();
  acceptNext();
  thread_ = std::thread([this] {
    // An exception from a handler would end run(); catching it and running again keeps the thread
    // serving until run() returns normally.
    for (;;) {
      try {
        io_->run();
        return;
      } catch (...) {
      }
    }
  });
}

ServerIo::~ServerIo() { stop(); }

void ServerIo::acceptNext() {
  acceptor_->async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed by stop()
    accept_(std::move(socket));
    acceptNext();
  });
}

void ServerIo::stop(const std::function<void()>& afterJoin) {
  // io_ is null after the first stop, so later calls, such as the one from the destructor, do
  // nothing.
  if (!io_) return;
  net::post(*io_, [this] {
    beast::error_code ignored;
    acceptor_->close(ignored);
  });
  io_->stop();
  if (thread_.joinable()) thread_.join();
  // Runs before io_ is reset, so objects released here still have a live I/O context.
  if (afterJoin) afterJoin();
  acceptor_.reset();
  io_.reset();  // destroys every session still waiting, closing its socket
}

}  // namespace velquarin::test::detail
