/*
 * Exercises the WebSocket client end to end against a local fake secure WebSocket server that a
 * connect-override scope puts in place of the real host. Each fixture or test builds the server
 * first and then the route to its port, so every connect reaches the fake peer with chosen
 * transport timeouts. The tests cover the upgrade request, message framing and size bounds, and
 * the close handshake. They also cover closing or sending from other threads, and failures from
 * name lookup, TLS, a stalled or silent peer, and a slow link. Tests that risk a hung call run
 * that call on its own thread and give up on it after a bound instead of blocking the suite.
 */
#include "core/web_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "core/http_client.h"
#include "core/transport_testing.h"
#include "support/connect_override.h"
#include "support/fake_wss_server.h"
#include "support/hanging_name_lookup.h"
#include "support/jumping_clock.h"
#include "support/process_probe.h"
#include "support/trickle_link.h"

namespace velquarin::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ConnectOverrideScope;
using test::FakeWssOptions;
using test::FakeWssServer;

// The URL that every connect targets unless a test gives another. Its host is the name the
// override scopes map to the fake server's port.
constexpr const char* kListenUrl = "wss://api.deepgram.com/v1/listen?encoding=linear16&sample_rate=16000";

// Builds a deterministic byte string whose value is the low 8 bits of i*131 + i/256. Because 131
// is odd, the first 256 bytes take every byte value once. The i/256 term shifts later blocks, so a
// misplaced 256-byte block is caught. For example, bytes 0, 1 and 2 are 0, 131 and 6, and byte 256
// is 1 rather than 0.
std::string binaryPattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return bytes;
}

// Server options under which the fake peer sends each message it reads back to the client.
FakeWssOptions echoing() {
  FakeWssOptions options;
  options.echo = true;
  return options;
}

// Fixture with an echoing server and patient timeouts by default. Subclasses pass other options or
// timeouts through the constructor.
class WebSocketTest : public ::testing::Test {
 protected:
  // The server is declared before the route, so it is constructed first and its port is valid when
  // the route is built.
  explicit WebSocketTest(FakeWssOptions options = echoing(), TransportTimeouts timeouts = test::patientTimeouts())
      : server(options), route({{"api.deepgram.com", server.port()}}, timeouts) {}
  // Initializes the HTTP client library once per suite, before any socket in these tests is made.
  static void SetUpTestSuite() { initHttpClient(); }

  FakeWssServer server;
  // Maps the listen host to the fake server's port for as long as the fixture lives.
  ConnectOverrideScope route;
};

TEST_F(WebSocketTest, TextAndBinaryTravelBothWays) {
  WebSocket socket;
  ASSERT_TRUE(socket.connect(kListenUrl, {"Authorization: Token secret"})) << socket.error();

  // The upgrade request carries the path and query without scheme or host, the Host header from
  // the URL, each caller header unchanged, and a fixed User-Agent.
  ASSERT_TRUE(server.waitForUpgrades(1));
  const auto upgrade = server.upgradeRequests()[0];
  EXPECT_EQ(upgrade.target, "/v1/listen?encoding=linear16&sample_rate=16000");
  EXPECT_EQ(upgrade.header("Host"), "api.deepgram.com");
  EXPECT_EQ(upgrade.header("Authorization"), "Token secret");
  EXPECT_EQ(upgrade.header("User-Agent"), "Velquarin");

  ASSERT_TRUE(socket.sendText(R"({"type":"KeepAlive"})"));
  auto text = socket.receive();
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->text);
  EXPECT_FALSE(text->closed);
  EXPECT_EQ(text->data, R"({"type":"KeepAlive"})");

  const std::string pcm = binaryPattern(4096);
  ASSERT_TRUE(socket.sendBinary(pcm));
  auto binary = socket.receive();
  ASSERT_TRUE(binary.has_value());
  EXPECT_FALSE(binary->text);
  EXPECT_EQ(binary->data, pcm);

  // The server's own record confirms that the first message arrived as a text frame and the second
  // as binary, with the bytes intact.
  ASSERT_TRUE(server.waitForMessages(2));
  const auto seen = server.received();
  EXPECT_TRUE(seen[0].text);
  EXPECT_FALSE(seen[1].text);
  EXPECT_EQ(seen[1].data, pcm);
}

TEST_F(WebSocketTest, AMebibyteMessageArrivesWhole) {
  WebSocket socket;
  ASSERT_TRUE(socket.connect(kListenUrl, {}));
  const std::string big = binaryPattern(1024 * 1024);
  ASSERT_TRUE(socket.sendBinary(big));
  auto echoed = socket.receive();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_FALSE(echoed->text);
  EXPECT_EQ(echoed->data.size(), big.size());
  // Compares the strings with == instead of EXPECT_EQ, so a mismatch does not print a mebibyte of
  // bytes.
  EXPECT_TRUE(echoed->data == big);

  std::string tenThousand(10000, 'x');
  server.pushText(tenThousand);
  auto pushed = socket.receive();
  ASSERT_TRUE(pushed.has_value());
  EXPECT_TRUE(pushed->text);
  EXPECT_EQ(pushed->data, tenThousand);
}

TEST_F(WebSocketTest, AMessagePastTheAnswerBoundEndsTheConnection) {
  WebSocket socket;
  ASSERT_TRUE(socket.connect(kListenUrl, {}));
  // A message of exactly kMaxAnswerBytes is still delivered.
  server.pushBinary(std::string(kMaxAnswerBytes, 'a'));
  auto atTheBound = socket.receive();
  ASSERT_TRUE(atTheBound.has_value());
  EXPECT_EQ(atTheBound->data.size(), kMaxAnswerBytes);

  server.pushText(std::string(kMaxAnswerBytes + 1, 'b'));
  // A message one byte over the bound ends the connection, and every later receive keeps failing.
  EXPECT_FALSE(socket.receive().has_value()) << "one byte past the bound is not kept";
  EXPECT_FALSE(socket.receive().has_value());
}

TEST_F(WebSocketTest, TheServersCloseIsSeenThenReceiveFails) {
  WebSocket socket;
  ASSERT_TRUE(socket.connect(kListenUrl, {}));
  server.pushText("last words");
  // Close code 1000 is a normal closure. The queued text must still be delivered before the close
  // is reported.
  server.closeSession(1000);
  auto last = socket.receive();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->data, "last words");
  auto closing = socket.receive();
  ASSERT_TRUE(closing.has_value());
  // The close arrives as a message flagged closed with empty data. After it, receive returns
  // nothing and sends fail.
  EXPECT_TRUE(closing->closed);
  EXPECT_TRUE(closing->data.empty());
  EXPECT_FALSE(socket.receive().has_value());
  EXPECT_FALSE(socket.sendText("too late"));
}

TEST_F(WebSocketTest, CloseFromAnotherThreadEndsABlockedReceiveAtOnce) {
  WebSocket socket;
  ASSERT_TRUE(socket.connect(kListenUrl, {}));
  auto receiving = std::async(std::launch::async, [&] {
    auto message = socket.receive();
    return std::make_pair(message.has_value(), Clock::now());
  });
  // Gives the background receive time to block before close is called.
  std::this_thread::sleep_for(100ms);
  const auto closedAt = Clock::now();
  socket.close();
  ASSERT_EQ(receiving.wait_for(3s), std::future_status::ready) << "a receive that close left blocked";
  const auto [gotMessage, endedAt] = receiving.get();
  EXPECT_FALSE(gotMessage);
  EXPECT_LT(endedAt - closedAt, 3s);

  socket.close();  // a second close sends nothing more
  ASSERT_TRUE(server.waitForClientCloses(1));
  // Exactly one close frame with code 1000 reaches the server, although close was called twice.
  EXPECT_EQ(server.clientCloseCodes(), std::vector<int>{1000});
  EXPECT_FALSE(socket.sendText("after close"));
  EXPECT_FALSE(socket.receive().has_value());
}

TEST_F(WebSocketTest, SendsThatCannotBeMadeReturnFalse) {
  WebSocket socket;
  EXPECT_FALSE(socket.sendText("before connect"));
  EXPECT_FALSE(socket.sendBinary("before connect"));
  EXPECT_FALSE(socket.receive().has_value());
  ASSERT_TRUE(socket.connect(kListenUrl, {}));
  // An empty payload is refused without ending the connection, as the next send shows.
  EXPECT_FALSE(socket.sendText(""));
  EXPECT_FALSE(socket.sendBinary(""));
  EXPECT_TRUE(socket.sendText("still open")) << "an empty send does not close the socket";
}

TEST_F(WebSocketTest, ConnectRefusesBadUrlsAndHeadersWithoutNetworkActivity) {
  WebSocket socket;
  // Covers an upper-case scheme, an unsupported scheme and a missing scheme. Each is rejected
  // before any network activity with the same error text.
  for (const char* url : {"WSS://api.deepgram.com/v1/listen", "ftp://api.deepgram.com/", "api.deepgram.com"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(socket.connect(url, {}));
    EXPECT_EQ(socket.error(), "malformed URL");
  }
  // A CR LF inside a header value could start a new header, so the connect is refused.
  EXPECT_FALSE(socket.connect(kListenUrl, {"Authorization: Token k\r\nX-Injected: 1"}));
  EXPECT_EQ(socket.error(), kUnsafeHeaderError);
  // None of the refused connects reached the server.
  EXPECT_EQ(server.connectionsAccepted(), 0u);

  EXPECT_TRUE(socket.connect("https://api.deepgram.com/v1/listen", {})) << "https is taken as wss";
  EXPECT_EQ(socket.error(), kUnsafeHeaderError) << "a later success keeps the last error";
}

TEST_F(WebSocketTest, ReconnectingReplacesTheConnection) {
  WebSocket socket;
  ASSERT_TRUE(socket.connect(kListenUrl, {}));
  ASSERT_TRUE(socket.connect(kListenUrl, {}));
  // The second connect ends the first connection with a proper close handshake before it replaces
  // it.
  ASSERT_TRUE(server.waitForClientCloses(1)) << "the first connection was closed properly";
  ASSERT_TRUE(socket.sendText("on the second"));
  auto echoed = socket.receive();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->data, "on the second");
}

TEST_F(WebSocketTest, LeavesNoThreadOrSocketBehind) {
  {
    // A first connection lets any one-time threads or descriptors from the library appear before
    // the baseline counts are taken.
    WebSocket warmUp;
    ASSERT_TRUE(warmUp.connect(kListenUrl, {}));
  }
  ASSERT_TRUE(server.waitForNoConnections(10s));
  const auto threads = test::threadCount();
  const auto descriptors = test::openDescriptorCount();
  {
    WebSocket socket;
    ASSERT_TRUE(socket.connect(kListenUrl, {}));
    ASSERT_TRUE(socket.sendBinary(binaryPattern(1000)));
    ASSERT_TRUE(socket.receive().has_value());
    EXPECT_GT(test::threadCount(), threads) << "the connection has its I/O thread";
    server.closeSession();
    EXPECT_TRUE(socket.receive()->closed);
  }
  {
    WebSocket socket;
    ASSERT_TRUE(socket.connect(kListenUrl, {}));
    auto receiving = std::async(std::launch::async, [&] { return socket.receive(); });
    std::this_thread::sleep_for(20ms);
    socket.close();
    EXPECT_FALSE(receiving.get().has_value());
  }
  {
    // The header holds a newline, so this connect is refused before any connection is opened. The
    // port in the URL is never dialed.
    WebSocket neverConnected;
    EXPECT_FALSE(neverConnected.connect("wss://api.deepgram.com:1/x", {"Authorization: x\n"}));
  }
  EXPECT_TRUE(server.waitForNoConnections(10s));
  // After all three endings (closed by the peer, closed during a receive, refused at connect), the
  // thread and descriptor counts fall back to the baseline.
  EXPECT_TRUE(test::waitForCountsAtMost(threads, descriptors));
}

// A connect runs in the background so that a test can end one that hangs
// instead of hanging itself.
struct BoundedConnect {
  // Whether connect returned true.
  bool connected = false;
  // Whether connect returned within the bound without help from close.
  bool ended = false;
  // Time from the start of the call until connect returned, including any close that was needed.
  Clock::duration took{};
};

// Runs connect on an async thread and waits up to the bound. If the bound passes, it closes the
// socket to end the connect. get() then waits for the connect thread, so the referenced socket and
// headers outlive it.
BoundedConnect connectWithin(WebSocket& socket, const std::vector<std::string>& headers,
                             std::chrono::milliseconds bound) {
  const auto start = Clock::now();
  auto connecting = std::async(std::launch::async, [&] { return socket.connect(kListenUrl, headers); });
  BoundedConnect result;
  result.ended = connecting.wait_for(bound) == std::future_status::ready;
  if (!result.ended) socket.close();
  result.connected = connecting.get();
  result.took = Clock::now() - start;
  return result;
}

// Installs a hook that the connect path calls while it builds the upgrade request. The destructor
// installs an empty function, so the hook does not reach later sockets.
class UpgradeHookScope {
 public:
  explicit UpgradeHookScope(std::function<void()> hook) { setUpgradeRequestHookForTesting(std::move(hook)); }
  ~UpgradeHookScope() { setUpgradeRequestHookForTesting({}); }
};

TEST_F(WebSocketTest, AFaultOnTheIoThreadFailsTheConnectWithinItsBound) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::function<void()> hook;
    const char* expected;
  };
  // The first case makes the upgrade request too large to build. The second makes the hook throw,
  // whose message must appear in the socket's error.
  const std::vector<Case> cases = {
      {"a header value too long for the upgrade request",
       {"Authorization: Token " + std::string(65600, 'k')},
       {},
       "too large"},
      {"the request decorator throws", {}, [] { throw std::runtime_error("decorator gave up"); }, "decorator gave up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpgradeHookScope hook(c.hook);
    WebSocket socket;
    // The fault used to leave the connect blocked until close.
    const auto outcome = connectWithin(socket, c.headers, 10s);
    ASSERT_TRUE(outcome.ended) << "connect blocked until close";
    EXPECT_FALSE(outcome.connected);
    // The error text must contain the fault's own description.
    EXPECT_NE(socket.error().find(c.expected), std::string::npos) << socket.error();
    EXPECT_FALSE(socket.sendText("x"));
    EXPECT_FALSE(socket.receive().has_value());
  }
  // The socket still connects once the fault is gone.
  WebSocket socket;
  ASSERT_TRUE(socket.connect(kListenUrl, {})) << socket.error();
  ASSERT_TRUE(socket.sendText("after the faults"));
  ASSERT_TRUE(socket.receive().has_value());
}

TEST_F(WebSocketTest, ASendDuringAConnectFailsWithoutDisturbingIt) {
  WebSocket socket;
  std::atomic<bool> stop{false};
  // Keeps calling sendText, ignoring the result, while the main thread connects twenty times in a
  // row.
  std::thread sender([&] {
    while (!stop) socket.sendText("interleaved");
  });
  int connected = 0;
  for (int i = 0; i < 20; ++i) connected += socket.connect(kListenUrl, {}) ? 1 : 0;
  stop = true;
  sender.join();
  // A send that overlaps a connect must neither fail that connect nor disturb the connection it
  // makes.
  EXPECT_EQ(connected, 20) << socket.error();
  EXPECT_TRUE(socket.sendText("the last connection is open"));
}

// A peer that reads no messages, with a short send timeout and patient values elsewhere, so a
// blocked send fails quickly.
class WebSocketStalledPeerTest : public WebSocketTest {
 protected:
  WebSocketStalledPeerTest() : WebSocketTest(stalled(), shortSends()) {}
  static FakeWssOptions stalled() {
    FakeWssOptions options;
    options.readMessages = false;
    return options;
  }
  static TransportTimeouts shortSends() {
    auto timeouts = test::patientTimeouts();
    timeouts.send = test::shortTimeouts().send;
    return timeouts;
  }
};

TEST_F(WebSocketStalledPeerTest, AFailedSendClosesTheSocketAndEndsTheReceive) {
  WebSocket socket;
  ASSERT_TRUE(socket.connect(kListenUrl, {}));
  auto receiving = std::async(std::launch::async, [&] { return socket.receive(); });
  // The peer reads nothing: once the buffers are full a send times out.
  const std::string chunk = binaryPattern(4 * 1024 * 1024);
  bool failed = false;
  // Sends 4 MiB chunks, up to 256 MiB in all, until one send times out against the full buffers.
  for (int i = 0; i < 64 && !failed; ++i) failed = !socket.sendBinary(chunk);
  ASSERT_TRUE(failed);
  // The failed send must close the socket, and that must wake the receive blocked on another
  // thread.
  ASSERT_EQ(receiving.wait_for(5s), std::future_status::ready) << "the receiving thread sees the loss";
  EXPECT_FALSE(receiving.get().has_value());
  EXPECT_FALSE(socket.sendText("after the failure"));
}

TEST(WebSocketHostilePeerTest, CloseReturnsWithinItsBoundWhateverThePeerSendsOrWithholds) {
  initHttpClient();
  struct Case {
    const char* name;
    FakeWssOptions options;
    // Set to false when the peer reads nothing, because such a peer would never notice the
    // connection end.
    bool peerReads = true;  // so it sees the connection end
  };
  std::vector<Case> cases(2);
  // The first case sends invalid text after the client's close. The second never answers the
  // close.
  cases[0].name = "a text frame cut after its header, then bytes that are not UTF-8 once our close went out";
  cases[0].options.badTextAfterClose = true;
  cases[1].name = "a peer that never answers the close";
  cases[1].options.readMessages = false;
  cases[1].peerReads = false;
  // The close's own bound is 300 ms; these peers used to hold it for ever.
  const auto bound = 3000ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWssServer server(c.options);
    ConnectOverrideScope route({{"api.deepgram.com", server.port()}}, test::shortTimeouts());
    // On the heap and released by hand: should close hang, the test reports
    // it and leaves the socket to the hung thread instead of hanging too.
    auto* socket = new WebSocket;
    ASSERT_TRUE(socket->connect(kListenUrl, {})) << socket->error();
    auto receiving = std::async(std::launch::async, [socket] { return socket->receive(); });
    std::this_thread::sleep_for(100ms);  // the receive is under way, the frame's header read

    auto closed = std::make_shared<std::promise<void>>();
    auto closing = closed->get_future();
    const auto start = Clock::now();
    // Close runs on a detached thread with a shared promise, so a hung close cannot block the
    // test.
    std::thread([socket, closed] {
      socket->close();
      closed->set_value();
    }).detach();
    if (closing.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "close still blocked after " << bound.count() << " ms";
      // The socket is deliberately not deleted, because the hung close thread may still use it.
      continue;
    }
    EXPECT_LT(Clock::now() - start, bound);
    ASSERT_EQ(receiving.wait_for(3s), std::future_status::ready);
    EXPECT_FALSE(receiving.get().has_value()) << "half a frame is no message";
    EXPECT_FALSE(socket->sendText("after close"));
    delete socket;
    if (c.peerReads) {
      EXPECT_TRUE(server.waitForNoConnections(10s));
    }
  }
}

// A fixture with no shared server. Each test builds a server with the options it needs.
class WebSocketUpgradeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initHttpClient(); }
};

TEST_F(WebSocketUpgradeTest, AnUpgradeThatNeverComesFailsWithinItsBound) {
  FakeWssOptions options;
  options.neverUpgrade = true;
  FakeWssServer server(options);
  ConnectOverrideScope route({{"api.deepgram.com", server.port()}}, test::shortTimeouts());
  WebSocket socket;
  const auto start = Clock::now();
  EXPECT_FALSE(socket.connect(kListenUrl, {}));
  const auto took = Clock::now() - start;
  // A 50 ms margin allows for timer granularity. The connect should not fail before the upgrade
  // bound.
  EXPECT_GE(took, test::shortTimeouts().upgrade - 50ms);
  EXPECT_LT(took, 5s) << "the peer never answers: only the bound ends the wait";
  EXPECT_EQ(socket.error(), "The socket was closed due to a timeout");
  // Exactly one upgrade request was sent, so the timed-out upgrade is not retried.
  EXPECT_EQ(server.upgradeRequests().size(), 1u);
}

TEST_F(WebSocketUpgradeTest, CloseFromAnotherThreadEndsAPendingConnect) {
  FakeWssOptions options;
  options.neverUpgrade = true;
  FakeWssServer server(options);
  // No timeouts are given, so the upgrade bound is the default.
  ConnectOverrideScope route({{"api.deepgram.com", server.port()}});  // the real 30 s bound
  WebSocket socket;
  Clock::time_point closedAt;
  std::thread closer([&] {
    // Waits until the upgrade request has arrived, so the close lands while the connect waits for
    // an answer.
    server.waitForUpgrades(1);
    closedAt = Clock::now();
    socket.close();
  });
  EXPECT_FALSE(socket.connect(kListenUrl, {}));
  const auto endedAt = Clock::now();
  closer.join();
  // closedAt is written by the closer thread and read only after join, which orders the two
  // accesses.
  EXPECT_LT(endedAt - closedAt, 3s) << "the upgrade bound is 30 s";
  EXPECT_FALSE(socket.error().empty());
  EXPECT_TRUE(server.waitForNoConnections(10s));
}

TEST_F(WebSocketUpgradeTest, RefusalsAndCertificateFailuresGiveTheLibraryText) {
  struct Case {
    const char* name;
    FakeWssOptions options;
    const char* expected;
  };
  // Each case sets one server option after the aggregate assignment. The expected text is the
  // message the TLS or WebSocket library reports, passed through unchanged.
  std::vector<Case> cases(4);
  cases[0] = {"upgrade refused", {}, "The WebSocket handshake was declined by the remote peer (HTTP 401)"};
  cases[0].options.upgradeStatus = 401;
  cases[1] = {"wrong certificate name", {}, "certificate verify failed (SSL routines): hostname mismatch"};
  cases[1].options.hostNames = {"other.example.net"};
  cases[2] = {"untrusted authority", {}, "unable to get local issuer certificate"};
  cases[2].options.issuer = test::Issuer::UntrustedCa;
  cases[3] = {"plain server", {}, "wrong version number"};
  cases[3].options.tls = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWssServer server(c.options);
    ConnectOverrideScope route({{"api.deepgram.com", server.port()}}, test::shortTimeouts());
    WebSocket socket;
    EXPECT_FALSE(socket.connect(kListenUrl, {"Authorization: Token secret"}));
    EXPECT_NE(socket.error().find(c.expected), std::string::npos) << socket.error();
    EXPECT_FALSE(socket.sendText("x"));
  }
}

TEST_F(WebSocketUpgradeTest, PlainWebSocketWorksOnAPlainServer) {
  FakeWssOptions options;
  options.tls = false;
  options.echo = true;
  FakeWssServer server(options);
  // Routes localhost instead of the listen host, and uses a plain ws URL against a server without
  // TLS.
  ConnectOverrideScope route({{"localhost", server.port()}});
  WebSocket socket;
  ASSERT_TRUE(socket.connect("ws://localhost/echo", {})) << socket.error();
  ASSERT_TRUE(socket.sendText("plain"));
  auto echoed = socket.receive();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->data, "plain");
}

// --- a network that fails: name lookup, silent peers, a close nobody answers ---

TransportTimeouts withConnectBound(std::chrono::milliseconds connect) {
  auto timeouts = test::patientTimeouts();
  timeouts.connect = connect;
  return timeouts;
}

// Reuses the echoing fixture. Each test adds its own override scope with a different connect
// bound.
class WebSocketNameLookupTest : public WebSocketTest {};

TEST_F(WebSocketNameLookupTest, AHangingLookupFailsTheConnectAtItsBoundAndItsLateAnswerGoesUnused) {
  // A second scope for the same host and port, with a 1000 ms connect bound.
  ConnectOverrideScope shortConnects({{"api.deepgram.com", server.port()}}, withConnectBound(1000ms));
  {
    test::HangingNameLookup lookup(10s);
    WebSocket socket;
    const auto start = Clock::now();
    EXPECT_FALSE(socket.connect(kListenUrl, {}));
    const auto took = Clock::now() - start;
    // A 50 ms margin below the 1000 ms bound, and well under the 10 s lookup hold.
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 3s) << "the lookup holds back for 10 s";
    EXPECT_EQ(socket.error(), "name lookup of api.deepgram.com timed out after 1000 ms");
    EXPECT_FALSE(socket.sendText("x"));
  }  // the abandoned lookup answers now, to nobody
  std::this_thread::sleep_for(300ms);
  // Destroying the lookup let the late answer out, and 300 ms later the server has still accepted
  // no connection, so the answer was not used.
  EXPECT_EQ(server.connectionsAccepted(), 0u);

  test::HangingNameLookup prompt(0ms);
  WebSocket socket;
  ASSERT_TRUE(socket.connect(kListenUrl, {})) << socket.error();
  // The prompt lookup was consulted once, and the connection reached the echoing server through
  // it.
  EXPECT_EQ(prompt.answered(), 1u) << "the connection went to the address the lookup gave";
  ASSERT_TRUE(socket.sendText("through the lookup"));
  ASSERT_TRUE(socket.receive().has_value());
}

TEST_F(WebSocketNameLookupTest, CloseEndsAConnectWhoseLookupHangs) {
  test::HangingNameLookup lookup(10s);  // longer than the connect's own 5 s bound
  ConnectOverrideScope route({{"api.deepgram.com", server.port()}}, withConnectBound(5000ms));
  auto socket = std::make_unique<WebSocket>();
  auto connecting = std::async(std::launch::async, [&] { return socket->connect(kListenUrl, {}); });
  // Waits until the connect is inside the hanging lookup, so the close interrupts it there.
  ASSERT_TRUE(lookup.waitForBegun(1, 10s));
  const auto start = Clock::now();
  socket->close();
  EXPECT_LT(Clock::now() - start, 3s) << "close waited for the lookup";
  ASSERT_EQ(connecting.wait_for(3s), std::future_status::ready) << "connect waited for the lookup";
  EXPECT_FALSE(connecting.get());
  const auto released = Clock::now();
  // Destroying the socket must not wait for the hanging lookup either.
  socket.reset();
  EXPECT_LT(Clock::now() - released, 3s) << "the socket's end waited for the lookup";
  EXPECT_EQ(lookup.answered(), 0u) << "the lookup is still hanging, and nothing waits for it";
}

// A receive on a thread of its own, so that a test can give up on one that
// never ends instead of hanging itself; the socket is then left to it.
std::future<std::optional<WebSocketMessage>> receiveInBackground(WebSocket* socket) {
  auto received = std::make_shared<std::promise<std::optional<WebSocketMessage>>>();
  auto future = received->get_future();
  std::thread([socket, received] { received->set_value(socket->receive()); }).detach();
  return future;
}

// The receive still waiting on the first connection takes the next message.
void expectStillConnected(FakeWssServer& server, WebSocket* socket,
                          std::future<std::optional<WebSocketMessage>>& receiving) {
  // The receive already waiting must take this pushed message.
  server.pushText("still here");
  ASSERT_EQ(receiving.wait_for(10s), std::future_status::ready);
  const auto message = receiving.get();
  ASSERT_TRUE(message.has_value()) << socket->lossReason();
  EXPECT_EQ(message->data, "still here");
  // A single accepted connection shows the message came over the original connection, not a
  // reconnect.
  EXPECT_EQ(server.connectionsAccepted(), 1u);
}

class WebSocketSilentPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initHttpClient(); }
  // Sets the ping interval and the silence bound, and shortens the wait for the peer's close
  // answer to 300 ms.
  static TransportTimeouts watching(std::chrono::milliseconds ping, std::chrono::milliseconds silence) {
    auto timeouts = test::patientTimeouts();
    timeouts.ping = ping;
    timeouts.silence = silence;
    timeouts.closeWait = 300ms;
    return timeouts;
  }
};

// The peer keeps the connection and its TCP stack takes our bytes, but it
// reads nothing and so answers no ping.
TEST_F(WebSocketSilentPeerTest, APeerThatAnswersNothingIsLostAtTheSilenceBound) {
  FakeWssOptions options;
  options.readMessages = false;
  FakeWssServer server(options);
  ConnectOverrideScope route({{"api.deepgram.com", server.port()}}, watching(200ms, 1500ms));
  auto* socket = new WebSocket;
  ASSERT_TRUE(socket->connect(kListenUrl, {})) << socket->error();
  const auto start = Clock::now();
  auto receiving = receiveInBackground(socket);
  ASSERT_EQ(receiving.wait_for(10s), std::future_status::ready) << "a dead peer is never found";
  const auto took = Clock::now() - start;
  EXPECT_FALSE(receiving.get().has_value());
  // The peer is lost at the 1500 ms silence bound, allowing a 100 ms margin.
  EXPECT_GE(took, 1400ms);
  // The loss reason names the silence bound in milliseconds.
  EXPECT_EQ(socket->lossReason(), "no answer from the server for 1500 ms");
  delete socket;
}

TEST_F(WebSocketSilentPeerTest, APeerThatAnswersPingsIsKeptThroughAQuietSpell) {
  // Default options: the peer reads, so it answers pings.
  FakeWssServer server;
  ConnectOverrideScope route({{"api.deepgram.com", server.port()}}, watching(100ms, 2000ms));
  auto* socket = new WebSocket;
  ASSERT_TRUE(socket->connect(kListenUrl, {})) << socket->error();
  auto receiving = receiveInBackground(socket);
  // Three times the silence bound with nothing said; only pongs come back.
  EXPECT_EQ(receiving.wait_for(6s), std::future_status::timeout) << socket->lossReason();
  expectStillConnected(server, socket, receiving);
  delete socket;
}

// A bad frame makes the stream fail the connection and wait for the peer's
// answer to its close; this peer never gives one.
TEST_F(WebSocketSilentPeerTest, AReadThatFailsTheConnectionEndsThoughThePeerNeverAnswersTheClose) {
  FakeWssOptions options;
  options.badTextAfterClose = true;  // sends the bad payload once we send anything
  FakeWssServer server(options);
  // A 60 s silence bound with pings every 2 s, so the silence check cannot be what ends the
  // receive within 3 s.
  ConnectOverrideScope route({{"api.deepgram.com", server.port()}}, watching(2000ms, 60000ms));
  auto* socket = new WebSocket;
  ASSERT_TRUE(socket->connect(kListenUrl, {})) << socket->error();
  auto receiving = receiveInBackground(socket);
  // Lets the background receive start before the send triggers the bad payload.
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  ASSERT_TRUE(socket->sendText("anything"));
  ASSERT_EQ(receiving.wait_for(3s), std::future_status::ready) << "the failed read still waits for the peer's close";
  EXPECT_FALSE(receiving.get().has_value());
  EXPECT_LT(Clock::now() - start, 3s);
  // The loss reason reports that the peer did not complete the close.
  EXPECT_NE(socket->lossReason().find("did not complete the close"), std::string::npos) << socket->lossReason();
  delete socket;
}

TEST_F(WebSocketSilentPeerTest, TheLastMessageGoesOutBeforeTheCloseAndNeverHoldsItPastItsBound) {
  {
    FakeWssServer server;
    ConnectOverrideScope route({{"api.deepgram.com", server.port()}}, test::patientTimeouts());
    WebSocket socket;
    ASSERT_TRUE(socket.connect(kListenUrl, {}));
    // close with a message sends that message as text first, then the close frame with code 1000.
    socket.close(R"({"type":"CloseStream"})");
    ASSERT_TRUE(server.waitForClientCloses(1, 10s));
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].data, R"({"type":"CloseStream"})");
    EXPECT_TRUE(server.received()[0].text);
    EXPECT_EQ(server.clientCloseCodes(), std::vector<int>{1000});
    // A second close with a message sends neither the message nor another close.
    socket.close("again");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server.received().size(), 1u) << "a closed socket sends nothing more";
  }
  // A peer that reads nothing: a last message larger than every buffer on
  // the way can never be sent whole. An ordinary send would wait out its
  // 60 s bound here.
  FakeWssOptions options;
  options.readMessages = false;
  FakeWssServer server(options);
  auto timeouts = test::patientTimeouts();
  // The 300 ms close wait is the bound that must cap the close, even with a large last message
  // pending.
  timeouts.closeWait = 300ms;
  ConnectOverrideScope route({{"api.deepgram.com", server.port()}}, timeouts);
  auto* socket = new WebSocket;  // left to a hung thread, should the fault come back
  ASSERT_TRUE(socket->connect(kListenUrl, {}));
  auto closed = std::make_shared<std::promise<void>>();
  auto closing = closed->get_future();
  const auto start = Clock::now();
  std::thread([socket, closed] {
    // 16 MiB is larger than every buffer on the way, so this last message can never be sent whole
    // to a peer that reads nothing.
    socket->close(std::string(16 * 1024 * 1024, 'x'));
    closed->set_value();
  }).detach();
  if (closing.wait_for(3s) != std::future_status::ready) {
    ADD_FAILURE() << "the last message held the close";
    // Returns without deleting the socket, which is left to the hung thread.
    return;
  }
  EXPECT_LT(Clock::now() - start, 3s);
  delete socket;
}

// Thirty seconds in which the process did not run are no sign of the peer:
// a healthy one answers the ping sent on waking, and only one that leaves
// that ping unanswered for the silence bound is given up.
TEST_F(WebSocketSilentPeerTest, TimeTheProcessDidNotRunIsNotTheServersSilence) {
  // Runs once with a peer that answers pings and once with one that answers none, under the same
  // clock jump.
  for (const bool healthy : {true, false}) {
    SCOPED_TRACE(healthy ? "a peer that answers pings" : "a peer that answers no ping");
    FakeWssOptions options;
    options.readMessages = healthy;
    FakeWssServer server(options);
    ConnectOverrideScope route({{"api.deepgram.com", server.port()}}, watching(200ms, 1500ms));
    test::JumpingClock clock;
    auto* socket = new WebSocket;
    ASSERT_TRUE(socket->connect(kListenUrl, {})) << socket->error();
    auto receiving = receiveInBackground(socket);
    // Lets the receive start and a few pings pass before the clock jumps.
    std::this_thread::sleep_for(300ms);
    // Moves the clock 30 s ahead, as if the process had been suspended.
    clock.jump(30s);
    const auto woke = Clock::now();
    if (healthy) {
      // Three seconds is twice the 1500 ms silence bound. The healthy peer must not be lost after
      // waking.
      EXPECT_EQ(receiving.wait_for(3s), std::future_status::timeout) << socket->lossReason();
      expectStillConnected(server, socket, receiving);
    } else {
      ASSERT_EQ(receiving.wait_for(10s), std::future_status::ready) << "a dead peer is never found";
      // The silence bound is counted from the wake, not from the last answer before the jump, with
      // 100 ms of margin.
      EXPECT_GE(Clock::now() - woke, 1400ms) << "given up without a ping";
      EXPECT_FALSE(receiving.get().has_value());
      EXPECT_EQ(socket->lossReason(), "no answer from the server for 1500 ms");
    }
    delete socket;
  }
}

// A slow link: 16,000 bytes in one TLS record take more than ten seconds at
// 1,500 B/s, far past the silence bound, but bytes keep arriving.
TEST_F(WebSocketSilentPeerTest, AMessageThatTricklesInAsOneRecordArrivesWhole) {
  FakeWssServer server;
  // A relay between the client and the server whose downstream rate can be limited. The route
  // points at the relay's port.
  test::TrickleLink link(server.port());
  ConnectOverrideScope route({{"api.deepgram.com", link.port()}}, watching(500ms, 2000ms));
  auto* socket = new WebSocket;
  ASSERT_TRUE(socket->connect(kListenUrl, {})) << socket->error();
  auto receiving = receiveInBackground(socket);
  std::string final = R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":")";
  // Fills the transcript with 'a' so that, with the five-byte closing suffix, the message is
  // exactly 16000 bytes.
  final += std::string(16000 - final.size() - 5, 'a') + R"("}]}})";
  ASSERT_EQ(final.size(), 16000u);
  // At 1500 B/s, 16000 bytes take about 10.7 s, well past the 2000 ms silence bound. Arriving
  // bytes must count as not silent.
  link.setDownstreamRate(1500);
  const auto start = Clock::now();
  server.pushTextInOneRecord(final);
  ASSERT_EQ(receiving.wait_for(40s), std::future_status::ready);
  const auto message = receiving.get();
  ASSERT_TRUE(message.has_value()) << socket->lossReason() << " after " << (Clock::now() - start) / 1ms << " ms";
  EXPECT_EQ(message->data, final);
  // Under 8 s would mean the relay did not limit the rate, so the test would not show what it
  // claims.
  EXPECT_GE(Clock::now() - start, 8s) << "the link did not trickle";
  EXPECT_EQ(server.connectionsAccepted(), 1u);
  delete socket;
}

}  // namespace
}  // namespace velquarin::core
