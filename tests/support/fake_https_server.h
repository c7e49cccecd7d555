// A loopback HTTPS server for tests, on an ephemeral port, with a
// certificate from the test CA. Each test scripts its answers and reads back
// every request exactly as it arrived.
//
//   FakeHttpsServer server;                         // names: defaultFakeHostNames()
//   server.reply(FakeReply::answer(401, R"({"err":"bad key"})"));
//   ConnectOverrideScope route({{"api.deepgram.com", server.port()}});
//   auto response = core::httpGet("https://api.deepgram.com/v1/models", {"Authorization: Token k"});
//   ASSERT_TRUE(server.waitForRequests(1));
//   EXPECT_EQ(server.requests()[0].header("Authorization"), "Token k");
//
// Answers are taken from the queue (queue()) in order, then from the handler
// (handle()), then the default (reply()), which starts as an empty 200.
// The server runs one I/O thread; the destructor stops it and closes every
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_certificates.h"

namespace velquarin::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP request as the server read it (also the upgrade request of a
// WebSocket session).
struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query
  HeaderList headers;  // in order, names as sent
  std::string body;

  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  std::size_t headerCount(std::string_view name) const;
};

struct FakeReply {
  enum class Action {
    Answer,        // send the answer after `delay`
    Drop,          // close the connection without answering, after `delay`
    Hold,          // never answer; the connection stays open until the client leaves
    StallMidBody,  // send the headers and half of the body, then nothing more
    Drip,          // send the headers, then the body one byte every `dripEvery`
  };
  int status = 200;
  HeaderList headers;  // Content-Length is added unless given
  std::string body;
  std::chrono::milliseconds delay{0};
  Action action = Action::Answer;
  std::chrono::milliseconds dripEvery{0};

  static FakeReply answer(int status, std::string body = {}, HeaderList headers = {});
  static FakeReply drop();
  static FakeReply hold();
  static FakeReply stallMidBody(int status, std::string body);
  // An answer that keeps moving but takes body.size() × every to arrive.
  static FakeReply drip(int status, std::string body, std::chrono::milliseconds every);
  // The same reply, sent (or dropped) after a wait.
  FakeReply after(std::chrono::milliseconds wait) const;
};

struct FakeServerOptions {
  std::vector<std::string> hostNames = defaultFakeHostNames();
  Issuer issuer = Issuer::TestCa;
  bool tls = true;  // false: plain HTTP on the port
};

class FakeHttpsServer {
 public:
  explicit FakeHttpsServer(FakeServerOptions options = {});
  ~FakeHttpsServer();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  std::uint16_t port() const;

  void reply(FakeReply answer);
  void queue(FakeReply answer);
  void handle(std::function<FakeReply(const ReceivedRequest&)> handler);

  std::vector<ReceivedRequest> requests() const;
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(30000)) const;
  std::size_t connectionsAccepted() const;
  // Connections that are open now.
  std::size_t openConnections() const;
  // Polls until no connection is open.
  bool waitForNoConnections(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) const;

  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velquarin::test
