/*
 * Runs the Rewriter end to end against a loopback fake HTTPS server. A connect override sends
 * connections for the provider host to the fake's port. The environment's post calls
 * core::httpPost, records the worker thread and advances a fake clock, while the apply callback
 * records every call under the mutex. Tests submit requests, then wait on the captured log lines
 * the rewriter writes for each outcome. holdFirstAnswer keeps one request in flight, so queueing,
 * clear, configure and shutdown can be observed while it waits. TearDown releases any held answer
 * so the server handler does not block past the test.
 */
#include "injection/rewriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "injection/open_router.h"
#include "support/connect_override.h"
#include "support/fake_clock.h"
#include "support/fake_https_server.h"
#include "support/log_capture.h"

namespace velquarin::injection {
namespace {

using namespace std::chrono_literals;

// Requests carry kEditor, which is also the focused window by default; kOtherWindow stands for the
// user moving focus away.
constexpr WindowId kEditor = 0x2a00007;
constexpr WindowId kOtherWindow = 0x3c00011;

// Generous: a sanitizer build on a busy machine may take seconds for a
// loopback request; a passing wait returns as soon as it can.
template <class Predicate>
bool waitFor(Predicate predicate, std::chrono::milliseconds timeout = 30000ms) {
  // Polls every 2 ms and returns false only once the deadline has passed with the predicate still
  // false.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

test::FakeReply chatReply(const std::string& content) {
  test::FakeReply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  // nlohmann::json escapes the content, so line breaks, quotes and control bytes in a test reply
  // reach the rewriter as given.
  reply.body = nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
  return reply;
}

core::RewriteSettings enabledSettings() {
  core::RewriteSettings settings;
  settings.enabled = true;
  // The key is a fake whose text the log test searches for.
  settings.apiKey = "sk-or-v1-secret";
  settings.model = "anthropic/claude-3-haiku";
  return settings;
}

// The sequence identifies which request a later apply call belongs to; the language is fixed so
// bodies can be compared exactly.
RewriteRequest requestFor(std::string text, std::uint64_t sequence = 1, WindowId window = kEditor) {
  RewriteRequest request;
  request.text = std::move(text);
  request.language = "en";
  request.window = window;
  request.sequence = sequence;
  return request;
}

// One record per apply callback: the sequence, the count of typed characters to erase, the reply
// and the calling thread.
struct ApplyCall {
  std::uint64_t sequence;
  std::size_t typedChars;
  std::string reply;
  std::thread::id thread;
};

// A rewriter that talks to a loopback fake of the real host, with the focused
// window and the clock under the test's control.
class RewriterTest : public ::testing::Test {
 protected:
  // server is declared before route, so the fake is already listening when its port is taken for
  // the route.
  RewriterTest() : route({{"openrouter.ai", server.port()}}) {}

  void SetUp() override { makeRewriter(); }

  void makeRewriter(RewriterEnvironment environment = {}) {
    // The old rewriter is destroyed first, so its worker stops before a new one starts using the
    // same fixture state.
    rewriter.reset();
    // A test's own foregroundWindow is kept; otherwise focus is read from the atomic focused,
    // which tests change while a request waits.
    if (!environment.foregroundWindow) environment.foregroundWindow = [this] { return focused.load(); };
    environment.post = [this](const std::string& url, const std::vector<std::string>& headers, const std::string& body,
                              const std::string& contentType, const std::atomic<bool>* cancel) {
      {
        std::lock_guard lock(mutex);
        postThread = std::this_thread::get_id();
      }
      core::HttpResponse response = core::httpPost(url, headers, body, contentType, cancel);
      // The clock moves only after the answer, so a rewriter given &clock sees exactly answerTakes
      // pass for each request.
      clock.advance(answerTakes);
      return response;
    };
    rewriter = std::make_unique<Rewriter>(
        [this](std::uint64_t sequence, std::size_t typedChars, const std::string& reply) {
          std::lock_guard lock(mutex);
          calls.push_back({sequence, typedChars, reply, std::this_thread::get_id()});
          // The returned value tells the rewriter whether the text was replaced; tests set
          // applyResult to false to model text typed since.
          return applyResult.load();
        },
        std::move(environment));
    rewriter->configure(enabledSettings());
  }

  // The first request's answer waits until releaseFirstAnswer, so that
  // request stays in flight however slow the machine; later ones get `later`.
  void holdFirstAnswer(test::FakeReply first, test::FakeReply later) {
    // The counter is shared by every copy of the handler. The first request blocks on
    // firstReleased; every later one answers with `later` at once.
    server.handle([this, first, later, answered = std::make_shared<std::atomic<int>>(0)](const auto&) {
      if (answered->fetch_add(1) > 0) return later;
      firstReleased.wait();
      return first;
    });
  }
  void releaseFirstAnswer() {
    // exchange makes a second release a no-op; setting the promise twice would throw, and TearDown
    // calls this after tests that already released.
    if (!released.exchange(true)) releaseFirst.set_value();
  }
  void TearDown() override { releaseFirstAnswer(); }

  std::vector<ApplyCall> applyCalls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  bool waitForLog(std::initializer_list<std::string_view> pieces) {
    // Succeeds once some captured line contains every piece.
    return waitFor([&] { return log.count(pieces) > 0; });
  }

  test::LogCapture log;
  test::FakeHttpsServer server;
  test::ConnectOverrideScope route;
  std::atomic<WindowId> focused{kEditor};
  std::atomic<bool> applyResult{true};
  std::mutex mutex;
  std::vector<ApplyCall> calls;
  std::thread::id postThread;
  // The clock a test may give the rewriter, and how far each answer moves it.
  test::FakeClock clock;
  std::chrono::milliseconds answerTakes{0};
  std::promise<void> releaseFirst;
  // A shared_future, so the server's handler thread can wait on it.
  std::shared_future<void> firstReleased = releaseFirst.get_future().share();
  std::atomic<bool> released{false};
  std::unique_ptr<Rewriter> rewriter;
};

TEST_F(RewriterTest, RequestCarriesTheHeadersAndBodyExactly) {
  server.reply(chatReply("Hello, world."));
  RewriteRequest request = requestFor("hello world");
  request.priorContext = "Dear Ana,";
  request.appName = "thunderbird";
  rewriter->submit(request);
  ASSERT_TRUE(server.waitForRequests(1));
  const test::ReceivedRequest received = server.requests()[0];
  EXPECT_EQ(received.method, "POST");
  EXPECT_EQ(received.target, "/api/v1/chat/completions");
  EXPECT_EQ(received.header("Host"), "openrouter.ai");
  EXPECT_EQ(received.header("Authorization"), "Bearer sk-or-v1-secret");
  EXPECT_EQ(received.header("HTTP-Referer"), "https://velquarin.app");
  EXPECT_EQ(received.header("X-Title"), "Velquarin");
  EXPECT_EQ(received.header("Content-Type"), "application/json");
  // The Authorization header must come exactly once.
  EXPECT_EQ(received.headerCount("Authorization"), 1u);
  const std::string expectedBody =
      R"({"messages":[{"content":")" + std::string(defaultRewriteInstruction) +
      R"(","role":"system"},{"content":"Language: en\nApplication: thunderbird\n)"
      R"(Already written in this window (do not repeat or rewrite it):\nDear Ana,\n)"
      R"(Sentence to correct:\nhello world","role":"user"}],"model":"anthropic/claude-3-haiku","temperature":0})";
  EXPECT_EQ(received.body, expectedBody);
  // Waiting for the applied line means the worker is done before the log is scanned for the key
  // and the texts.
  ASSERT_TRUE(waitForLog({"LOG ", "rewrite: rewrite applied=yes"}));
  // The key and the dictated text never reach the log.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("sk-or-v1-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("hello world"), std::string::npos) << line;
    EXPECT_EQ(line.find("Hello, world."), std::string::npos) << line;
  }
}

TEST_F(RewriterTest, AcceptedCorrectionReachesTheCallbackOnTheRewritersThread) {
  server.reply(chatReply("Ação rápida 😀."));
  rewriter->submit(requestFor("acao rapida 😀", 17));
  ASSERT_TRUE(waitForLog({"rewrite: rewrite applied=yes"}));
  const auto applied = applyCalls();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].sequence, 17u);
  // Characters, not UTF-16 units: the emoji is one BackSpace.
  EXPECT_EQ(applied[0].typedChars, 13u);
  EXPECT_EQ(applied[0].reply, "Ação rápida 😀.");
  // The callback runs on the worker, not the test thread.
  EXPECT_NE(applied[0].thread, std::this_thread::get_id());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(applied[0].thread, postThread) << "the callback runs where the request ran";
  }
  EXPECT_EQ(log.count({"rewrite: rewrite applied=yes was=13 now=14 ms="}), 1u);
}

TEST_F(RewriterTest, EveryJudgementRuleKeepsTheCorrectionAway) {
  struct Case {
    std::string typed;
    std::string content;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"hello", "", "why=empty chars=0"},
      {"hello", "  \"\"  ", "why=empty chars=0"},
      {"hello", "Hello.\nHow can I help?", "why=multiline chars=22"},
      {"hello", "Hello.\r\rrm -rf", "why=multiline"},
      {"hello", "Hello\t.", "why=control character chars=7"},
      {"hello", "Hello\x1B[2J", "why=control character"},
      {"hello", std::string(33, 'x'), "why=too long chars=33"},
      {"Hello.", "  Hello.\n", "why=unchanged chars=6"},
  };
  for (const auto& c : cases) {
    // Clearing first makes each wait match only that case's line.
    log.clear();
    server.reply(chatReply(c.content));
    rewriter->submit(requestFor(c.typed));
    EXPECT_TRUE(waitForLog({"LOG ", "rewrite: rewrite not applied", c.logged, "ms="})) << c.logged;
  }
  EXPECT_TRUE(applyCalls().empty());
}

TEST_F(RewriterTest, LateCorrectionIsNotApplied) {
  // Each answer takes 9 s.
  answerTakes = 9s;
  RewriterEnvironment environment;
  environment.clock = &clock;
  makeRewriter(std::move(environment));
  server.reply(chatReply("Hello."));
  rewriter->submit(requestFor("hello"));
  // ms=9000 comes from the fake clock; 9 s is past the limit, so nothing is applied.
  ASSERT_TRUE(waitForLog({"WARN", "rewrite: rewrite arrived too late to be applied ms=9000"}));
  EXPECT_TRUE(applyCalls().empty());
}

TEST_F(RewriterTest, ExactlyAtTheLimitIsStillInTime) {
  answerTakes = 8s;
  RewriterEnvironment environment;
  environment.clock = &clock;
  makeRewriter(std::move(environment));
  server.reply(chatReply("Hello."));
  rewriter->submit(requestFor("hello"));
  // 8 s exactly is accepted, so only an answer taking longer than 8000 ms counts as late.
  ASSERT_TRUE(waitForLog({"rewrite: rewrite applied=yes was=5 now=6 ms=8000"}));
}

// The focus is wrong and every answer takes 9 s. The unchanged reply is still reported as
// unchanged, and the real correction as late, with no focus message. So the reply is judged first,
// then its lateness, then the window.
TEST_F(RewriterTest, RejectionIsReportedBeforeLatenessAndLatenessBeforeTheWindow) {
  answerTakes = 9s;
  RewriterEnvironment environment;
  environment.clock = &clock;
  makeRewriter(std::move(environment));
  focused = kOtherWindow;
  server.reply(chatReply("hello"));
  rewriter->submit(requestFor("hello"));
  ASSERT_TRUE(waitForLog({"rewrite: rewrite not applied why=unchanged"}));
  server.reply(chatReply("Hello."));
  rewriter->submit(requestFor("hello"));
  ASSERT_TRUE(waitForLog({"rewrite: rewrite arrived too late"}));
  EXPECT_EQ(log.count({"focused window"}), 0u);
}

TEST_F(RewriterTest, AnotherWindowGetsNoCorrection) {
  // Holding the answer makes sure the focus changes while the request is still in flight.
  holdFirstAnswer(chatReply("Hello."), chatReply("Hello."));
  rewriter->submit(requestFor("hello"));
  ASSERT_TRUE(server.waitForRequests(1));
  focused = kOtherWindow;  // the user moved on while the service thought
  releaseFirstAnswer();
  ASSERT_TRUE(waitForLog({"LOG ", "rewrite: rewrite dropped — the focused window changed ms="}));
  EXPECT_TRUE(applyCalls().empty());
}

TEST_F(RewriterTest, UnknownWindowIsNeverCorrected) {
  // Typed into a window nobody could name: not even sent.
  server.reply(chatReply("Hello."));
  rewriter->submit(requestFor("hello", 1, kUnknownWindow));
  ASSERT_TRUE(waitForLog({"LOG ", "rewrite: rewrite skipped — the focused window is unknown"}));
  EXPECT_TRUE(server.requests().empty());

  // The focus cannot be told when the answer comes: an unknown window never
  // matches, not even a request's unknown window.
  focused = kUnknownWindow;
  rewriter->submit(requestFor("hello", 2, kEditor));
  ASSERT_TRUE(waitForLog({"LOG ", "rewrite: rewrite dropped — the focused window is unknown ms="}));
  EXPECT_TRUE(applyCalls().empty());
}

TEST_F(RewriterTest, SomethingTypedSinceLeavesTheTextAlone) {
  applyResult = false;  // the application saw its counter move on
  server.reply(chatReply("Hello."));
  rewriter->submit(requestFor("hello", 3));
  // The callback still runs once; its false result turns into applied=no.
  ASSERT_TRUE(waitForLog({"LOG ", "rewrite: rewrite applied=no was=5 now=6 ms="}));
  ASSERT_EQ(applyCalls().size(), 1u);
  EXPECT_EQ(applyCalls()[0].sequence, 3u);
}

TEST_F(RewriterTest, RefusedRequestsAreReportedWithTheirStatus) {
  test::FakeReply refused;
  refused.status = 401;
  refused.body = R"({"error":{"message":"No auth credentials found","code":401}})";
  server.reply(refused);
  rewriter->submit(requestFor("hello"));
  // A refusal is logged as a warning with the HTTP status; a connection dropped without an answer
  // reports status 0.
  ASSERT_TRUE(waitForLog({"WARN", "rewrite: rewrite refused by the provider status=401 error= ms="}));

  test::FakeReply dropped;
  dropped.action = test::FakeReply::Action::Drop;
  server.reply(dropped);
  rewriter->submit(requestFor("hello"));
  ASSERT_TRUE(waitForLog({"WARN", "rewrite refused by the provider status=0 error="}));
  EXPECT_TRUE(applyCalls().empty());
}

TEST_F(RewriterTest, NothingIsSentUnlessRewritingIsOnAndConfigured) {
  // Switching off, clearing the key or clearing the model each stop sending, and so does an empty
  // text. None of them writes any log line. The 50 ms sleep gives the worker time to show any
  // request it would have sent.
  for (auto change : std::vector<std::function<void(core::RewriteSettings&)>>{
           [](core::RewriteSettings& s) { s.enabled = false; },
           [](core::RewriteSettings& s) { s.apiKey.clear(); },
           [](core::RewriteSettings& s) { s.model.clear(); },
       }) {
    core::RewriteSettings settings = enabledSettings();
    change(settings);
    rewriter->configure(settings);
    rewriter->submit(requestFor("hello"));
  }
  rewriter->configure(enabledSettings());
  rewriter->submit(requestFor(""));  // an empty text is not worth a request
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(log.lines().empty());
}

// While the first request is held, three more arrive. Each replaces the one waiting, so after
// release only sequence 4 is sent and applied.
TEST_F(RewriterTest, OnlyTheNewestWaitingRequestIsSent) {
  holdFirstAnswer(chatReply("First."), chatReply("Third."));
  rewriter->submit(requestFor("first", 1));
  ASSERT_TRUE(server.waitForRequests(1));
  rewriter->submit(requestFor("second", 2));
  rewriter->submit(requestFor("zweite", 3));
  rewriter->submit(requestFor("third", 4));
  releaseFirstAnswer();
  ASSERT_TRUE(server.waitForRequests(2));
  ASSERT_TRUE(waitFor([&] { return applyCalls().size() == 2; }));
  std::this_thread::sleep_for(50ms);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The body escapes the line break, hence the backslash in the search text.
  EXPECT_NE(requests[1].body.find("Sentence to correct:\\nthird"), std::string::npos);
  EXPECT_EQ(applyCalls()[0].sequence, 1u);
  EXPECT_EQ(applyCalls()[1].sequence, 4u);
}

TEST_F(RewriterTest, SwitchingOffDropsTheWaitingRequestButNotTheOneInFlight) {
  holdFirstAnswer(chatReply("First."), chatReply("Second."));
  rewriter->submit(requestFor("first", 1));
  ASSERT_TRUE(server.waitForRequests(1));
  rewriter->submit(requestFor("waiting", 2));
  core::RewriteSettings off = enabledSettings();
  off.enabled = false;
  // Switching off discards the waiting request, but the answer to the one in flight is still
  // applied.
  rewriter->configure(off);
  releaseFirstAnswer();
  ASSERT_TRUE(waitFor([&] { return applyCalls().size() == 1; }));
  EXPECT_EQ(applyCalls()[0].sequence, 1u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RewriterTest, ClearDropsTheWaitingRequest) {
  holdFirstAnswer(chatReply("First."), chatReply("Second."));
  rewriter->submit(requestFor("first", 1));
  ASSERT_TRUE(server.waitForRequests(1));
  rewriter->submit(requestFor("waiting", 2));
  // clear discards the waiting request the same way; only the first ever reaches the server.
  rewriter->clear();
  releaseFirstAnswer();
  ASSERT_TRUE(waitFor([&] { return applyCalls().size() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RewriterTest, InvalidUtf8FailsThatRequestOnly) {
  server.reply(chatReply("Hello."));
  // Building this body throws on the invalid byte. That failure is logged and the worker goes on,
  // so only the valid request reaches the server.
  rewriter->submit(requestFor("bad \xFF"));
  ASSERT_TRUE(waitForLog({"ERR ", "rewrite: rewrite failed msg="}));
  rewriter->submit(requestFor("hello"));
  ASSERT_TRUE(waitForLog({"rewrite: rewrite applied=yes"}));
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RewriterTest, ExceptionFromTheCallbackIsCaught) {
  RewriterEnvironment environment;
  environment.foregroundWindow = [] { return kEditor; };
  // A callback that throws is logged as a failure, and the worker keeps serving: the second
  // request is still sent.
  rewriter = std::make_unique<Rewriter>(
      [](std::uint64_t, std::size_t, const std::string&) -> bool { throw std::runtime_error("no injector"); },
      std::move(environment));
  rewriter->configure(enabledSettings());
  server.reply(chatReply("Hello."));
  rewriter->submit(requestFor("hello"));
  ASSERT_TRUE(waitForLog({"ERR ", "rewrite: rewrite failed msg=no injector"}));
  rewriter->submit(requestFor("hello"));
  ASSERT_TRUE(server.waitForRequests(2));
}

TEST_F(RewriterTest, ShutdownCancelsARequestInFlightAtOnce) {
  test::FakeReply hold;
  // Hold never answers, so only cancelling the request can end the wait.
  hold.action = test::FakeReply::Action::Hold;
  server.reply(hold);
  rewriter->submit(requestFor("hello"));
  ASSERT_TRUE(server.waitForRequests(1));
  const auto started = std::chrono::steady_clock::now();
  rewriter.reset();
  const auto took = std::chrono::steady_clock::now() - started;
  // Cancelled, not waited for: the held answer would keep it for the 30 s
  // stall bound.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(applyCalls().empty());
  // The cancelled request gets no callback and no refusal warning.
  EXPECT_EQ(log.count({"WARN"}), 0u) << "a cancelled request is no refusal";
}

TEST_F(RewriterTest, ShutdownWhileIdleIsImmediate) {
  const auto started = std::chrono::steady_clock::now();
  // Destroying an idle rewriter must wake its worker, or this reset would not return.
  rewriter.reset();
  // Woken, not left to wait: a worker nobody wakes would hold this for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace velquarin::injection
