// A loopback WebSocket server for tests (TLS unless told otherwise), on an
// ephemeral port with a certificate from the test CA. It records every
// upgrade request and every message the client sends, pushes messages,
// closes or drops sessions, and can refuse or never answer the upgrade.
//
//   FakeWssServer server({.echo = true});
//   ConnectOverrideScope route({{"api.deepgram.com", server.port()}});
//   core::WebSocket socket;
//   ASSERT_TRUE(socket.connect("wss://api.deepgram.com/v1/listen", {"Authorization: Token k"}));
//   server.pushText(R"({"type":"Results"})");
//   auto message = socket.receive();
//
// Pushes and closes go to the newest upgraded session. The destructor stops
// the server and closes every connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_https_server.h"

namespace velquarin::test {

struct FakeWsMessage {
  bool text = false;
  std::string data;
};

struct FakeWssOptions {
  std::vector<std::string> hostNames = defaultFakeHostNames();
  Issuer issuer = Issuer::TestCa;
  bool tls = true;
  int upgradeStatus = 101;    // any other status refuses the upgrade with it
  bool neverUpgrade = false;  // read the upgrade request and never answer it
  bool echo = false;          // send every message back as it came
  bool readMessages = true;   // false: after the upgrade, read nothing (a stalled peer)
  // After the upgrade, send the header of a 4-byte text frame; once the
  // client sends anything (its close frame), send the payload FF FE FD FC,
  // which is not UTF-8, and never answer the close, not even at the TLS
  // level: the connection stays until the client drops it.
  bool badTextAfterClose = false;
};

class FakeWssServer {
 public:
  explicit FakeWssServer(FakeWssOptions options = {});
  ~FakeWssServer();
  FakeWssServer(const FakeWssServer&) = delete;
  FakeWssServer& operator=(const FakeWssServer&) = delete;

  std::uint16_t port() const;

  // Called on the server thread for every client message; what it returns
  // is sent back in order.
  void onMessage(std::function<std::vector<FakeWsMessage>(const FakeWsMessage&)> handler);

  std::vector<ReceivedRequest> upgradeRequests() const;
  bool waitForUpgrades(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;
  std::vector<FakeWsMessage> received() const;
  bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;
  // Close codes of the close frames the client sent, in order.
  std::vector<int> clientCloseCodes() const;
  bool waitForClientCloses(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;

  void pushText(std::string text);
  void pushBinary(std::string bytes);
  // One unfragmented text frame written under the WebSocket layer in a single
  // write, so that with TLS (up to 16 KiB) it travels as one record, which
  // the client can decrypt only once all of it has arrived.
  void pushTextInOneRecord(std::string text);
  void closeSession(int code = 1000);  // the server's close frame
  void dropSession();                  // the TCP connection ends without a close frame
  // From the next client message on, every session reads nothing and answers
  // nothing, pings included, but keeps its connection: a peer gone silent.
  void stopAnswering();

  std::size_t connectionsAccepted() const;
  std::size_t openConnections() const;
  bool waitForNoConnections(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velquarin::test
