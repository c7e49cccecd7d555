// The listing thread of the engine dialog: its answer reaches the dialog only
// while the dialog lives, and closing the dialog cancels a slow request.
#include "app/dialogs/provider_languages.h"

#include "app/dialogs/engine_form.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "support/connect_override.h"
#include "support/fake_https_server.h"
#include "support/log_capture.h"
#include "support/proxy_fakes.h"

namespace velquarin::app {
namespace {

using namespace std::chrono_literals;

// The GUI thread's queue of posted calls, run by the test.
struct PostedCalls {
  // Guards calls, since post runs on the listing thread while runAll and waitForOne run on the
  // test thread.
  std::mutex mutex;
  std::condition_variable posted;
  std::deque<std::function<void()>> calls;

  // Returns the Post the listing uses to hand work to the GUI thread. It only queues the call and
  // wakes waiters, so no posted call runs until the test calls runAll.
  ProviderListing::Post post() {
    return [this](std::function<void()> call) {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(call));
      posted.notify_all();
    };
  }
  // Waits up to limit, 30 s by default, for at least one queued call, and returns false on timeout
  // so an ASSERT fails instead of the test hanging.
  bool waitForOne(std::chrono::milliseconds limit = 30000ms) {
    std::unique_lock lock(mutex);
    return posted.wait_for(lock, limit, [&] { return !calls.empty(); });
  }
  // Swaps the queue out under the lock and runs the calls unlocked, so a call that posts again
  // neither deadlocks nor runs in this pass.
  void runAll() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(calls);
    }
    for (auto& call : now) call();
  }
};

// Builds a successful answer with one row whose id and label are both code. The listers below pass
// the model through it, so the answer shows which options reached the lister.
ProviderLanguages listed(const char* code) { return {true, {}, {{code, code}}}; }

TEST(ProviderListing, TheAnswerIsDeliveredThroughThePostedCallOnly) {
  PostedCalls gui;
  std::vector<ProviderLanguages> answers;
  // The lister runs on the listing thread and echoes the model it was given, so each answer can be
  // matched to its start call.
  ProviderListing listing(gui.post(), [](stt::EngineKind, const stt::EngineOptions& options, const std::atomic<bool>*) {
    return listed(options.model.c_str());
  });
  stt::EngineOptions options;
  options.model = "nova-3";
  listing.start(stt::EngineKind::deepgram, options, [&](ProviderLanguages answer) { answers.push_back(answer); });
  ASSERT_TRUE(gui.waitForOne());
  // The answer is queued but not yet run, so the callback has not been called.
  EXPECT_TRUE(answers.empty()) << "nothing reaches the dialog from the listing thread itself";
  gui.runAll();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].languages[0].id, "nova-3");

  // A second listing joins the first and asks anew.
  options.model = "nova-2";
  listing.start(stt::EngineKind::deepgram, options, [&](ProviderLanguages answer) { answers.push_back(answer); });
  ASSERT_TRUE(gui.waitForOne());
  gui.runAll();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].languages[0].id, "nova-2");
}

TEST(ProviderListing, AnAnswerThatArrivesAfterTheDialogClosedTouchesNothing) {
  PostedCalls gui;
  bool delivered = false;
  {
    ProviderListing listing(
        gui.post(), [](stt::EngineKind, const stt::EngineOptions&, const std::atomic<bool>*) { return listed("pt"); });
    // The listing is destroyed at the end of this scope while its answer still waits in the queue.
    listing.start(stt::EngineKind::azure, {}, [&](ProviderLanguages) { delivered = true; });
    ASSERT_TRUE(gui.waitForOne());
  }
  // The queued call runs only after the listing is gone, and it must not reach the callback.
  gui.runAll();
  EXPECT_FALSE(delivered);
}

TEST(ProviderListing, AListerThatThrowsAnswersWithItsText) {
  PostedCalls gui;
  std::string error;
  ProviderListing listing(
      gui.post(), [](stt::EngineKind, const stt::EngineOptions&, const std::atomic<bool>*) -> ProviderLanguages {
        // The exception's what() text becomes the answer's error, delivered like any other answer
        // through the posted call.
        throw std::runtime_error("malformed response: x");
      });
  listing.start(stt::EngineKind::speechmatics, {}, [&](ProviderLanguages answer) { error = answer.error; });
  ASSERT_TRUE(gui.waitForOne());
  gui.runAll();
  EXPECT_EQ(error, "malformed response: x");
}

// The provider never answers: closing the dialog cancels the request, and
// the close does not wait for the provider.
TEST(ProviderListing, ClosingWhileTheProviderIsSlowCancelsTheRequestAndReturnsSoon) {
  test::FakeHttpsServer server;
  // hold keeps the request open without ever answering, and the override routes the provider's
  // host to the local server's port.
  server.reply(test::FakeReply::hold());
  test::ConnectOverrideScope route({{"api.deepgram.com", server.port()}});
  PostedCalls gui;
  bool delivered = false;
  std::chrono::steady_clock::duration closing{};
  {
    ProviderListing listing(gui.post(),
                            [](stt::EngineKind, const stt::EngineOptions&, const std::atomic<bool>* cancel) {
                              std::string body;
                              return getProviderJson("https://api.deepgram.com/v1/models", {}, cancel, body);
                            });
    listing.start(stt::EngineKind::deepgram, {}, [&](ProviderLanguages) { delivered = true; });
    // Waiting for the request makes stop cancel a transfer that is in flight, not one that has yet
    // to start.
    ASSERT_TRUE(server.waitForRequests(1));
    const auto before = std::chrono::steady_clock::now();
    // Only stop is timed; the scope's end then finds the thread already stopped.
    listing.stop();
    closing = std::chrono::steady_clock::now() - before;
  }
  EXPECT_LT(closing, 5s) << "the held request would keep it for the 30 s stall bound";
  gui.runAll();
  EXPECT_FALSE(delivered);
  // The cancelled request's connection is closed afterwards, leaving none open on the server.
  EXPECT_TRUE(server.waitForNoConnections());
}

// getProviderJson counts any 2xx as success, an empty 204 included, and turns every other status
// into "the provider answered N". A 302 with a Location is reported as its status, not followed.
// Once the server is stopped, the error is some text that is not empty.
TEST(ProviderListing, TheProvidersAnswerBecomesOkOrTheErrorTheUserSees) {
  test::FakeHttpsServer server;
  test::ConnectOverrideScope route({{"api.deepgram.com", server.port()}});
  const struct {
    test::FakeReply reply;
    bool ok;
    const char* error;
  } cases[] = {
      {test::FakeReply::answer(200, "{}"), true, ""},
      {test::FakeReply::answer(204), true, ""},
      {test::FakeReply::answer(401, R"({"err":"bad key"})"), false, "the provider answered 401"},
      {test::FakeReply::answer(503), false, "the provider answered 503"},
      {test::FakeReply::answer(302, "", {{"Location", "https://elsewhere.example/"}}), false,
       "the provider answered 302"},
  };
  for (const auto& c : cases) {
    server.queue(c.reply);
    std::string body;
    const ProviderLanguages result = getProviderJson("https://api.deepgram.com/v1/models", {}, nullptr, body);
    EXPECT_EQ(result.ok, c.ok) << c.error;
    EXPECT_EQ(result.error, c.error);
  }
  server.stop();
  std::string body;
  const ProviderLanguages unreachable = getProviderJson("https://api.deepgram.com/v1/models", {}, nullptr, body);
  EXPECT_FALSE(unreachable.ok);
  EXPECT_FALSE(unreachable.error.empty());
}

}  // namespace
}  // namespace velquarin::app

namespace velquarin::app {
namespace {

// Without a key, each lister refuses before sending any request. The Deepgram answer lists "en"
// twice, and two rows remain. Azure's next link is followed while it stays on the resource's own
// host, up to ten pages, after which paging stops with a log line and the rows so far still count
// as success. A next link to another host makes the listing fail.
TEST(ProviderLanguagesListing, EachProviderIsAskedOnItsOwnHostAndAzurePagesAtMostTenTimes) {
  test::FakeHttpsServer server;
  test::ConnectOverrideScope route({{"api.deepgram.com", server.port()},
                                    {"myres.api.cognitive.microsoft.com", server.port()},
                                    {"eu1.asr.api.speechmatics.com", server.port()}});
  test::LogCapture log;
  stt::EngineOptions options;
  EXPECT_EQ(listProviderLanguages(stt::EngineKind::deepgram, options, nullptr).error, "enter the API key first");
  EXPECT_EQ(listProviderLanguages(stt::EngineKind::azure, options, nullptr).error,
            "enter the API key, and the resource name on the Advanced page, first");

  options.apiKey = "k";
  options.model = "nova-3";
  server.queue(
      test::FakeReply::answer(200, R"({"stt":[{"canonical_name":"nova-3","languages":["en","pt-BR","en"]}]})"));
  ProviderLanguages deepgram = listProviderLanguages(stt::EngineKind::deepgram, options, nullptr);
  ASSERT_TRUE(deepgram.ok) << deepgram.error;
  EXPECT_EQ(deepgram.languages.size(), 2u);
  EXPECT_EQ(server.requests().back().header("Authorization"), "Token k");

  options.endpoint = "myres";
  // Every reply links back to the same host, so paging would never end without the ten-page limit.
  server.handle([](const test::ReceivedRequest&) {
    return test::FakeReply::answer(
        200, R"({"values":[{"locale":"de-DE"}],"@nextLink":"https://myres.api.cognitive.microsoft.com/next"})");
  });
  ProviderLanguages azure = listProviderLanguages(stt::EngineKind::azure, options, nullptr);
  EXPECT_TRUE(azure.ok) << azure.error;
  EXPECT_EQ(log.count({"languages: stopped paging Azure's base models pages=10"}), 1u);
  server.handle([](const test::ReceivedRequest&) {
    return test::FakeReply::answer(200, R"({"values":[{"locale":"de-DE"}],"@nextLink":"https://evil.example/next"})");
  });
  azure = listProviderLanguages(stt::EngineKind::azure, options, nullptr);
  EXPECT_FALSE(azure.ok);
  EXPECT_FALSE(azure.error.empty());
}

// A failed listing names what failed as the dialog labels it and what to do
// next, never a settings key; the provider's own text comes after.
TEST(ProviderLanguagesListing, AFailureSaysWhatFailedInTheDialogsWordsAndWhatToDoNext) {
  test::FakeHttpsServer server;
  test::ConnectOverrideScope route({{"api.deepgram.com", server.port()},
                                    {"myres.api.cognitive.microsoft.com", server.port()},
                                    {"eu1.asr.api.speechmatics.com", server.port()}});
  // A row with no reply fails before any request is sent: the malformed resource name is refused
  // from the options alone.
  const struct {
    stt::EngineKind kind;
    const char* endpoint;
    std::optional<test::FakeReply> reply;
    std::string error;  // the whole text, or its start when it ends in "("
  } cases[] = {
      {stt::EngineKind::azure, "my.res/x", std::nullopt,
       "the resource name on the Advanced page must be the bit before .cognitiveservices.azure.com, not the whole "
       "address: 1 to 63 characters, each a letter (A\u2013Z, a\u2013z), a digit or a hyphen, and no hyphen first "
       "or last \u2014 correct it, then open the list again"},
      {stt::EngineKind::deepgram, "", test::FakeReply::answer(401),
       "Deepgram answered 401: it refused the API key \u2014 check the API key, then open the list again"},
      {stt::EngineKind::azure, "myres", test::FakeReply::answer(403),
       "Azure AI Speech answered 403: it refused the API key \u2014 check the API key and the resource name on "
       "the Advanced page, then open the list again"},
      {stt::EngineKind::azure, "myres", test::FakeReply::answer(404),
       "Azure AI Speech answered 404 \u2014 check the resource name on the Advanced page, then open the list again"},
      // Speechmatics is asked without a key: the region is the one field in play.
      {stt::EngineKind::speechmatics, "eu1", test::FakeReply::answer(500),
       "Speechmatics answered 500 \u2014 open the list again later, or choose the other region on the Advanced "
       "page"},
      {stt::EngineKind::speechmatics, "eu1", test::FakeReply::answer(404),
       "Speechmatics answered 404 \u2014 check the region on the Advanced page, then open the list again"},
      {stt::EngineKind::deepgram, "", test::FakeReply::answer(404),
       "Deepgram answered 404 \u2014 open the list again later"},
      {stt::EngineKind::deepgram, "", test::FakeReply::answer(200, "not json"),
       "Deepgram's answer could not be read \u2014 open the list again later (malformed response: ("},
  };
  for (const auto& c : cases) {
    stt::EngineOptions options;
    options.apiKey = "k";
    options.model = "nova-3";
    options.endpoint = c.endpoint;
    if (c.reply) server.queue(*c.reply);
    const ProviderLanguages result = listProviderLanguages(c.kind, options, nullptr);
    EXPECT_FALSE(result.ok);
    // A trailing "(" marks an expected start. The provider's or parser's own text follows it, so
    // only the part before it is compared.
    if (c.error.back() == '(') {
      EXPECT_EQ(result.error.substr(0, c.error.size() - 1), c.error.substr(0, c.error.size() - 1));
    } else {
      EXPECT_EQ(result.error, c.error);
    }
    // No text may name a settings key such as ".endpoint"; the user sees only the field names the
    // dialog shows.
    EXPECT_EQ(result.error.find(".endpoint"), std::string::npos) << result.error;
  }
}

// Behind a proxy that is down or silent, the text names the proxy instead of
// sending the user to the network or the fields; without one, the field that
// makes up the host comes first.
TEST(ProviderLanguagesListing, AnUnreachableProviderNamesTheProxyWhenOneIsInUse) {
  stt::EngineOptions options;
  options.apiKey = "k";
  options.model = "nova-3";
  {
    test::FakeHttpsServer server;
    test::ConnectOverrideScope route({{"eu1.asr.api.speechmatics.com", server.port()}});
    // With the server stopped, the connection is refused. The error then names the host built from
    // the region, and the region field comes before the network.
    server.stop();
    options.endpoint = "eu1";
    const std::string error = listProviderLanguages(stt::EngineKind::speechmatics, options, nullptr).error;
    const std::string start =
        "could not reach Speechmatics at eu1.asr.api.speechmatics.com \u2014 check the region on the Advanced page "
        "and the network connection, then open the list again (";
    EXPECT_EQ(error.substr(0, start.size()), start);
  }
  // One proxy refuses connections and the other accepts them but never answers, giving the two
  // faults named below.
  test::DeadProxy down(test::DeadProxy::Kind::refusing);
  test::DeadProxy mute(test::DeadProxy::Kind::mute);
  const struct {
    std::uint16_t port;
    const char* fault;
  } proxies[] = {{down.port(), "could not be reached"}, {mute.port(), "did not answer"}};
  for (const auto& proxy : proxies) {
    const std::string address = "127.0.0.1:" + std::to_string(proxy.port);
    // The proxy URL carries a user and password. The error shows only the address and which
    // variable it came from, and the password must never appear in it.
    test::ProxyEnvironment environment("http://velquarin:s3cret@" + address, test::shortTimeouts());
    // Each kind is tried with the endpoint it needs, so every lister reaches the proxy, not an
    // early refusal.
    for (const auto& [kind, endpoint] : {std::pair{stt::EngineKind::deepgram, ""},
                                         {stt::EngineKind::azure, "myres"},
                                         {stt::EngineKind::speechmatics, "eu1"}}) {
      options.endpoint = endpoint;
      const ProviderLanguages result = listProviderLanguages(kind, options, nullptr);
      const std::string start = "could not reach " + engineName(stt::describeEngine(kind)) + ": the proxy " + address +
                                " (from https_proxy) " + proxy.fault +
                                " \u2014 check the proxy, then open the list again (";
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error.substr(0, start.size()), start) << result.error;
      EXPECT_EQ(result.error.find("s3cret"), std::string::npos) << result.error;
    }
  }
}

}  // namespace
}  // namespace velquarin::app
