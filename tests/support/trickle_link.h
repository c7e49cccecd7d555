// A loopback relay that can slow what the server sends down to a trickle, as
// a slow hotel link does. The client connects to port(); the relay connects
// on to the server's port and copies both ways. While a rate is set, the
// server's bytes reach the client at that many bytes a second, a few at a
// time every 100 ms; the client's bytes always pass at once.
//
//   FakeWssServer server;
//   TrickleLink link(server.port());
//   ConnectOverrideScope route({{"api.deepgram.com", link.port()}});
//   link.setDownstreamRate(1500);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace velquarin::test {

class TrickleLink {
 public:
  explicit TrickleLink(std::uint16_t serverPort);
  ~TrickleLink();
  TrickleLink(const TrickleLink&) = delete;
  TrickleLink& operator=(const TrickleLink&) = delete;

  std::uint16_t port() const { return port_; }
  // Bytes a second from the server to the client; 0 for full speed.
  void setDownstreamRate(std::size_t bytesPerSecond) { rate_ = bytesPerSecond; }

 private:
  void acceptLoop();
  void pump(int from, int to, bool downstream);

  const std::uint16_t serverPort_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> rate_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> sockets_;  // every relayed socket, closed at the end
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace velquarin::test
