#include "core/http_client.h"

#include <gtest/gtest.h>

#include <boost/beast/zlib/deflate_stream.hpp>
#include <boost/crc.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "core/transport_testing.h"
#include "support/connect_override.h"
#include "support/fake_https_server.h"
#include "support/process_probe.h"
#include "support/silent_listener.h"

namespace velquarin::core {
namespace {

using namespace std::chrono_literals;
using test::ConnectOverrideScope;
using test::FakeHttpsServer;
using test::FakeReply;
using test::HeaderList;

std::string allByteValues() {
  std::string bytes;
  for (int round = 0; round < 4; ++round) {
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

TEST(ParseUrl, CracksWhatTheClientsAreGiven) {
  struct Case {
    const char* url;
    bool valid;
    const char* host;
    const char* path;
    int port;
    bool secure;
  };
  const Case cases[] = {
      {"https://api.deepgram.com", true, "api.deepgram.com", "/", 443, true},
      {"https://api.deepgram.com/v1/listen?model=nova&x=1", true, "api.deepgram.com", "/v1/listen?model=nova&x=1", 443,
       true},
      {"http://localhost:8443/a", true, "localhost", "/a", 8443, false},
      {"HTTPS://openrouter.ai/api", true, "openrouter.ai", "/api", 443, true},
      {"wss://api.openai.com/v1/realtime?intent=transcription", true, "api.openai.com",
       "/v1/realtime?intent=transcription", 443, true},
      {"ws://eu2.rt.speechmatics.com/v2", true, "eu2.rt.speechmatics.com", "/v2", 80, false},
      {"https://host.example?q=1", true, "host.example", "/?q=1", 443, true},
      {"https://host.example/p#frag", true, "host.example", "/p", 443, true},
      {"https://[::1]:9000/x", true, "::1", "/x", 9000, true},
      {"WSS://api.openai.com/", false, "", "/", 0, false},
      {"ftp://host.example/", false, "", "/", 0, false},
      {"api.deepgram.com/v1", false, "", "/", 0, false},
      {"https://", false, "", "/", 0, false},
      {"https://host.example:0/", false, "", "/", 0, false},
      {"https://host.example:70000/", false, "", "/", 0, false},
      {"https://host.example:12ab/", false, "", "/", 0, false},
      {"https://user:secret@host.example/", false, "", "/", 0, false},
      {"https://host.example/a b", false, "", "/", 0, false},
      {"https://host.example/a\r\nX-Injected: 1", false, "", "/", 0, false},
      {"https://evil.example\\@host.example/", false, "", "/", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const ParsedUrl parsed = parseUrl(c.url);
    EXPECT_EQ(parsed.valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.path, c.path);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.secure, c.secure);
  }
  EXPECT_EQ(transportUrl(parseUrl("wss://api.openai.com:443/v1?a=b")), "https://api.openai.com/v1?a=b");
  EXPECT_EQ(transportUrl(parseUrl("http://[::1]:8080")), "http://[::1]:8080/");
}

TEST(HttpErrorText, LosesTrailingLineEndsBlanksAndFullStops) {
  EXPECT_EQ(trimErrorText("Could not resolve host.\r\n"), "Could not resolve host");
  EXPECT_EQ(trimErrorText("a. . \n."), "a");
  EXPECT_EQ(trimErrorText("v1.2 failed"), "v1.2 failed");
  EXPECT_EQ(trimErrorText("..."), "");
}

// A provider whose host has gone: the request ends at the program's own
// connect bound, not the library's minutes.
TEST(HttpTimeouts, AConnectThatIsNeverAnsweredEndsAtTheConnectBound) {
  test::SilentListener silent;
  ConnectOverrideScope route({{"api.deepgram.com", silent.port()}});  // the program's own time-outs
  const auto bound = TransportTimeouts{}.connect;
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse response = httpGet("https://api.deepgram.com/v1/models", {"Authorization: Token k"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(response.status, 0);
  // libcurl words the same time-out by the phase it ends in: "Timeout was
  // reached", "Connection timeout after 5000 ms", "Connection timed out after
  // 5001 milliseconds", "SSL connection timeout".
  std::string error = response.error;
  std::transform(error.begin(), error.end(), error.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_TRUE(error.find("timeout") != std::string::npos || error.find("timed out") != std::string::npos)
      << response.error;
  EXPECT_GE(took, bound - 50ms);
  // Room for a loaded machine (9 s were seen at a load of 30), still short
  // of the 30 s stall bound that would end it otherwise.
  EXPECT_LT(took, TransportTimeouts{}.noProgress - 5s);
}

// With the program's own time-outs: on a loaded machine a sanitizer build's
// handshake alone may outlast the short ones.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { initHttpClient(); }

  FakeHttpsServer server;
  ConnectOverrideScope route{{{"api.deepgram.com", server.port()}, {"openrouter.ai", server.port()}}};
};

TEST_F(HttpClientTest, GetSendsHeadersToTheRealHostAndReturnsStatusHeadersAndBody) {
  server.reply(FakeReply::answer(401, R"({"err":"bad key"})", {{"X-Request-Id", "r-1"}}));
  const HttpResponse response =
      httpGet("https://api.deepgram.com/v1/models?lang=pt", {"Authorization: Token secret", "X-Empty: "});
  EXPECT_EQ(response.error, "");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, R"({"err":"bad key"})");
  EXPECT_EQ(response.header("x-request-id"), "r-1");

  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1/models?lang=pt");
  EXPECT_EQ(request.header("Host"), "api.deepgram.com");
  EXPECT_EQ(request.header("User-Agent"), "Velquarin");
  EXPECT_EQ(request.header("Authorization"), "Token secret");
  EXPECT_EQ(request.headerCount("X-Empty"), 1u) << "an empty value is still sent";
  EXPECT_EQ(request.header("Accept-Encoding"), "gzip, deflate");
  EXPECT_EQ(request.body, "");
}

TEST_F(HttpClientTest, PostCarriesABinaryBodyExactlyAsBuilt) {
  const std::string body = allByteValues() + std::string(300000, '\0') + allByteValues();
  server.reply(FakeReply::answer(200, allByteValues()));
  const HttpResponse response =
      httpPost("https://api.deepgram.com/v1/listen", {"Authorization: Token k"}, body, "audio/wav");
  EXPECT_EQ(response.error, "");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, allByteValues());

  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.header("Content-Type"), "audio/wav");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(request.headerCount("Expect"), 0u) << "the body goes out at once";
  auto position = [&](std::string_view name) {
    return std::find_if(request.headers.begin(), request.headers.end(),
                        [&](const auto& h) { return h.first == name; }) -
           request.headers.begin();
  };
  EXPECT_GT(position("Content-Type"), position("Authorization")) << "the content type comes after the caller's headers";
}

TEST_F(HttpClientTest, MultipartUploadCarriesTheBuiltBodyAndItsBoundary) {
  const std::string wav = allByteValues();
  const std::vector<FormField> fields = {{"model", "whisper-large-v3"}, {"language", "pt"}};
  const HttpResponse response =
      httpPostMultipart("https://api.deepgram.com/v1/audio/transcriptions", {"Authorization: Bearer k"}, "file",
                        "utterance.wav", "audio/wav", wav, fields);
  EXPECT_EQ(response.status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  const std::string contentType = request.header("Content-Type");
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
  const std::string boundary = contentType.substr(prefix.size());
  EXPECT_EQ(boundary.rfind("----VelquarinBoundary", 0), 0u);
  EXPECT_EQ(request.body, buildMultipart(boundary, "file", "utterance.wav", "audio/wav", wav, fields).body);
  EXPECT_EQ(request.header("Authorization"), "Bearer k");
}

TEST_F(HttpClientTest, APortInTheUrlReachesTheHostHeader) {
  const HttpResponse response = httpGet("https://api.deepgram.com:8443/x", {});
  EXPECT_EQ(response.status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Host"), "api.deepgram.com:8443");
}

TEST_F(HttpClientTest, GzipAnswerArrivesDecompressed) {
  // gzip of "hello, gzip\n"
  const unsigned char gz[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0xcb,
                              0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0x48, 0xaf, 0xca, 0x2c, 0xe0,
                              0x02, 0x00, 0x86, 0x1f, 0x82, 0xa4, 0x0c, 0x00, 0x00, 0x00};
  server.reply(FakeReply::answer(200, std::string(reinterpret_cast<const char*>(gz), sizeof gz),
                                 {{"Content-Encoding", "gzip"}}));
  const HttpResponse response = httpGet("https://api.deepgram.com/", {});
  EXPECT_EQ(response.error, "");
  EXPECT_EQ(response.body, "hello, gzip\n");
}

// A gzip member holding `size` bytes of one letter: a few KB on the wire.
std::string gzipOfRepeats(std::size_t size) {
  namespace zlib = boost::beast::zlib;
  const std::string input(size, 'a');
  zlib::deflate_stream deflater;
  deflater.reset(9, 15, 8, zlib::Strategy::normal);
  std::string packed(size / 500 + 4096, '\0');
  zlib::z_params stream;
  stream.next_in = input.data();
  stream.avail_in = input.size();
  stream.next_out = packed.data();
  stream.avail_out = packed.size();
  boost::beast::error_code ec;
  deflater.write(stream, zlib::Flush::finish, ec);
  EXPECT_EQ(ec, zlib::error::end_of_stream) << ec.message();
  packed.resize(stream.total_out);
  boost::crc_32_type crc;
  crc.process_bytes(input.data(), input.size());
  std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
  gz += packed;
  for (const std::uint32_t word : {static_cast<std::uint32_t>(crc.checksum()), static_cast<std::uint32_t>(size)}) {
    for (int shift = 0; shift < 32; shift += 8) gz += static_cast<char>((word >> shift) & 0xff);
  }
  return gz;
}

// With the program's own time-outs: a 16 MiB answer on a loaded machine
// may pause longer than the short stall bound of the other tests.
TEST(HttpAnswerBound, AnAnswerPastTheBoundFailsHoweverSmallItCame) {
  initHttpClient();
  FakeHttpsServer server;
  ConnectOverrideScope route({{"api.deepgram.com", server.port()}});
  struct Case {
    const char* name;
    std::string body;
    HeaderList headers;
    std::size_t decoded;  // 0: refused
  };
  const std::vector<Case> cases = {
      {"gzip that decodes to the bound",
       gzipOfRepeats(kMaxAnswerBytes),
       {{"Content-Encoding", "gzip"}},
       kMaxAnswerBytes},
      {"gzip that decodes one byte past it", gzipOfRepeats(kMaxAnswerBytes + 1), {{"Content-Encoding", "gzip"}}, 0},
      {"plain, one byte past it", std::string(kMaxAnswerBytes + 1, 'p'), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reply(FakeReply::answer(200, c.body, c.headers));
    const HttpResponse response = httpGet("https://api.deepgram.com/", {});
    if (c.decoded != 0) {
      EXPECT_EQ(response.error, "");
      EXPECT_EQ(response.status, 200);
      EXPECT_EQ(response.body.size(), c.decoded);
    } else {
      EXPECT_EQ(response.error, kAnswerTooLargeError);
      EXPECT_EQ(response.status, 0);
      EXPECT_TRUE(response.body.empty());
    }
  }
}

TEST_F(HttpClientTest, ARedirectIsReturnedAndNeverFollowed) {
  server.queue(FakeReply::answer(302, "moved", {{"Location", "https://openrouter.ai/collect"}}));
  const HttpResponse response =
      httpPost("https://api.deepgram.com/v1/listen", {"Authorization: Token secret"}, "audio", "audio/wav");
  EXPECT_EQ(response.error, "");
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header("Location"), "https://openrouter.ai/collect");
  EXPECT_EQ(response.body, "moved");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.requests().size(), 1u) << "the key must not follow a Location";
}

TEST_F(HttpClientTest, RefusesHeadersWithLineBreaksBeforeConnecting) {
  const std::vector<std::string> unsafe = {
      "Authorization: Token k\r\nX-Injected: 1",
      "Authorization: Token k\nX-Injected: 1",
      "X-Bad\r: v",
      std::string("Authorization: Token k\0X", 24),
  };
  for (const auto& line : unsafe) {
    SCOPED_TRACE(line);
    const HttpResponse get = httpGet("https://api.deepgram.com/", {"Accept: */*", line});
    EXPECT_EQ(get.status, 0);
    EXPECT_EQ(get.error, kUnsafeHeaderError);
    const HttpResponse post = httpPost("https://api.deepgram.com/", {line}, "x", "text/plain");
    EXPECT_EQ(post.error, kUnsafeHeaderError);
  }
  EXPECT_EQ(httpPost("https://api.deepgram.com/", {}, "x", "text/plain\r\nX-Injected: 1").error, kUnsafeHeaderError);
  EXPECT_EQ(server.connectionsAccepted(), 0u);
}

TEST_F(HttpClientTest, MalformedUrlFailsWithoutNetworkActivity) {
  for (const char* url : {"api.deepgram.com/v1", "WSS://api.deepgram.com/", "ftp://api.deepgram.com/", ""}) {
    SCOPED_TRACE(url);
    const HttpResponse response = httpGet(url, {});
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.error, "malformed URL");
  }
  EXPECT_EQ(server.connectionsAccepted(), 0u);
}

TEST_F(HttpClientTest, AnUnroutedHostIsRefusedWhileTheOverrideIsSet) {
  const HttpResponse response = httpGet("https://example.com/", {});
  EXPECT_EQ(response.status, 0);
  EXPECT_NE(response.error.find("example.com"), std::string::npos);
}

TEST_F(HttpClientTest, DroppedAndStalledAnswersFailWithTheLibraryText) {
  // A stall bound short enough to wait out, long enough for any handshake.
  TransportTimeouts timeouts;
  timeouts.noProgress = 2s;
  setTransportTimeoutsForTesting(timeouts);
  struct Case {
    FakeReply reply;
    const char* expected;
  };
  const Case cases[] = {
      {FakeReply::drop(), "Empty reply from server"},
      {FakeReply::drop().after(100ms), "Empty reply from server"},
      {FakeReply::hold(), "timed out: nothing sent or received for 2 s"},
      {FakeReply::stallMidBody(200, std::string(5000, 'b')), "timed out: nothing sent or received for 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    server.queue(c.reply);
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse response = httpGet("https://api.deepgram.com/", {});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.error, c.expected);
    EXPECT_LT(took, timeouts.noProgress + 10s) << "a held answer would otherwise wait for ever";
  }
}

// A byte now and then never trips the stall bound: the deadline ends the
// exchange, and the error names that bound. The deadline grows with the
// upload, so a large phrase on a slow link is not cut short.
TEST_F(HttpClientTest, AnAnswerThatDripsEndsAtTheRequestDeadline) {
  TransportTimeouts timeouts;
  timeouts.noProgress = 2s;  // every byte comes well inside it
  timeouts.answerDeadline = 1s;
  setTransportTimeoutsForTesting(timeouts);

  // Slow, but whole within the deadline: it arrives.
  server.queue(FakeReply::drip(200, "0123456", 100ms));
  const HttpResponse slow = httpGet("https://api.deepgram.com/", {});
  EXPECT_EQ(slow.error, "");
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "0123456");

  // 40 s of drip: without a deadline it would arrive whole, too.
  server.queue(FakeReply::drip(200, std::string(400, 'd'), 100ms));
  const std::string upload(8000, 'u');  // two more seconds at the slowest upload rate
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse response = httpPost("https://api.deepgram.com/v1/listen", {}, upload, "audio/wav");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(response.error, "timed out: no whole answer within the request deadline of 3 s");
  EXPECT_GE(took, 3s - 150ms);
  EXPECT_LT(took, 3s + 25s);
  EXPECT_TRUE(server.waitForNoConnections()) << "the dripping connection is closed";
}

TEST_F(HttpClientTest, CancelEndsARequestTheServerHoldsOpen) {
  server.reply(FakeReply::hold());
  std::atomic<bool> cancel{false};
  std::chrono::steady_clock::time_point setAt;
  std::thread canceller([&] {
    server.waitForRequests(1);
    std::this_thread::sleep_for(50ms);
    setAt = std::chrono::steady_clock::now();
    cancel = true;
  });
  const HttpResponse response = httpGet("https://api.deepgram.com/slow", {}, &cancel);
  const auto endedAt = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.error, kCancelledError);
  EXPECT_LT(endedAt - setAt, 5s) << "the held answer would keep it for the 30 s stall bound";
  EXPECT_TRUE(server.waitForNoConnections()) << "the cancelled connection is closed";
}

TEST_F(HttpClientTest, AFlagSetBeforeTheCallEndsItAtOnce) {
  std::atomic<bool> cancel{true};
  const HttpResponse response = httpPost("https://api.deepgram.com/", {}, "x", "text/plain", &cancel);
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.error, kCancelledError);
  EXPECT_EQ(server.connectionsAccepted(), 0u);
}

TEST_F(HttpClientTest, LeavesNoThreadOrSocketBehind) {
  httpGet("https://api.deepgram.com/", {});  // warms up the libraries' one-time state
  const auto threads = test::threadCount();
  const auto descriptors = test::openDescriptorCount();
  std::atomic<bool> cancel{false};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(httpPost("https://api.deepgram.com/", {}, "body", "text/plain", &cancel).status, 200);
  }
  server.queue(FakeReply::drop());
  EXPECT_EQ(httpGet("https://api.deepgram.com/", {}).status, 0);
  EXPECT_TRUE(test::waitForCountsAtMost(threads, descriptors));
}

// The certificate and protocol failures, each against a server of its own.
TEST(HttpClientTls, CertificateAndProtocolMismatchesFail) {
  initHttpClient();
  struct Case {
    const char* name;
    test::FakeServerOptions options;
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"wrong certificate name",
       {.hostNames = {"other.example.net"}},
       "https://api.deepgram.com/",
       "no alternative certificate subject name matches target host name 'api.deepgram.com'"},
      {"untrusted authority",
       {.issuer = test::Issuer::UntrustedCa},
       "https://api.deepgram.com/",
       "SSL certificate problem: unable to get local issuer certificate"},
      {"plain HTTP on the TLS port", {}, "http://api.deepgram.com/", "Empty reply from server"},
      {"TLS to a plain HTTP port", {.tls = false}, "https://api.deepgram.com/", "wrong version number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpsServer server(c.options);
    ConnectOverrideScope route({{"api.deepgram.com", server.port()}});
    const HttpResponse response = httpGet(c.url, {"Authorization: Token secret"});
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.body, "");
    EXPECT_NE(response.error.find(c.expected), std::string::npos) << response.error;
    ASSERT_FALSE(response.error.empty());
    EXPECT_NE(response.error.back(), '.');
    EXPECT_NE(response.error.back(), '\n');
  }
}

}  // namespace
}  // namespace velquarin::core
