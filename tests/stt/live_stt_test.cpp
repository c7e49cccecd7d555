// The four live engines against the loopback WebSocket fake, under each
// provider's real host name: what they send, what they deliver, how they
// reconnect (on a fake clock) and how they close, direct and through a proxy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/live_result_merger.h"
#include "core/codecs.h"
#include "core/http_client.h"
#include "stt/assemblyai_live_protocol.h"
#include "stt/assemblyai_live_stt.h"
#include "stt/deepgram_live_protocol.h"
#include "stt/deepgram_live_stt.h"
#include "stt/openai_live_protocol.h"
#include "stt/openai_live_stt.h"
#include "stt/speechmatics_live_protocol.h"
#include "stt/speechmatics_live_stt.h"
#include "support/child_process.h"
#include "support/connect_override.h"
#include "support/fake_clock.h"
#include "support/fake_wss_server.h"
#include "support/hanging_name_lookup.h"
#include "support/jumping_clock.h"
#include "support/silent_listener.h"
#include "support/log_capture.h"
#include "support/proxy_fakes.h"
#include "support/scoped_env.h"
#include "support/tinyproxy.h"

namespace velquarin::stt {
namespace {

using namespace std::chrono_literals;
using test::FakeWsMessage;
using test::FakeWssServer;

// Drives each of the four streaming speech-to-text engines against an in-process WebSocket fake
// that every provider host name is routed to, checking the bytes they send, the results they
// deliver, how they reconnect and how they close. Each LiveSttTest owns a log capture, a fake
// server, a connect-override route to that server and a fake clock for the reconnection waits; a
// test swaps the route for other fakes or timeouts by resetting the optional and emplacing a new
// scope. Results gathers delivered results under a mutex and lets a test block until a count is
// reached, while eventually polls any condition. LiveProxyTest repeats streaming, healing and
// failure cases behind a local proxy named in the https_proxy variable. Both fixtures fail a test
// whose captured logs contain the API key, and the proxy fixture also fails one whose logs contain
// the proxy password.
constexpr const char* kKey = "key-SECRET-4242";
// Every host an engine may dial, including both regional hosts of one provider, so whichever host
// an engine picks lands on the same fake.
const char* const kHosts[] = {"api.openai.com", "api.deepgram.com", "streaming.assemblyai.com",
                              "eu2.rt.speechmatics.com", "us2.rt.speechmatics.com"};

// Maps each host in kHosts to the given server's port; handing the map to a route scope redirects
// all five names at once, so one fake serves whichever engine is under test.
std::map<std::string, std::uint16_t> routesTo(const FakeWssServer& server) {
  std::map<std::string, std::uint16_t> routes;
  for (const char* host : kHosts) routes[host] = server.port();
  return routes;
}

// Collects the results an engine delivers, possibly from the engine's own thread, and lets the
// test thread wait for them; the mutex guards the vector and the condition variable wakes waiters
// on each push.
class Results {
 public:
  // The callback captures this, so the Results object must outlive every engine that may still
  // call it; each delivery appends a copy and wakes all waiters.
  LiveResultCallback callback() {
    return [this](const LiveResult& r) {
      std::lock_guard lock(mutex_);
      results_.push_back(r);
      changed_.notify_all();
    };
  }
  // Counts are cumulative over the object's life: with one result already held, waitFor(2) waits
  // for one more. Returns false if the count is not reached within the timeout, 30 s by default.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return results_.size() >= count; });
  }
  // Returns a copy taken under the lock, so the caller can read it while further results arrive.
  std::vector<LiveResult> all() {
    std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LiveResult> results_;
};

// Polls the condition every 2 ms until it holds or the deadline passes; a condition already true
// returns at once without sleeping, and false is returned only after a check made past the
// deadline still fails.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// `open` leaves the connecting to the engine's thread; tests that need the
// connection up wait for it here.
bool linkUp(const ILiveStt& engine, std::chrono::milliseconds timeout = 30s) {
  return eventually([&] { return engine.link().state == LiveLinkState::up; }, timeout);
}

// Any kind other than the first three builds the fourth engine, so callers pass only the four
// streaming kinds; every engine made here shares the fixture's fake clock for its reconnection
// waits.
std::unique_ptr<LiveSttFrame> makeEngine(EngineKind kind, core::Clock& clock) {
  switch (kind) {
    case EngineKind::openAi: return std::make_unique<OpenAiLiveStt>(clock);
    case EngineKind::deepgram: return std::make_unique<DeepgramLiveStt>(clock);
    case EngineKind::assemblyAi: return std::make_unique<AssemblyAiLiveStt>(clock);
    default: return std::make_unique<SpeechmaticsLiveStt>(clock);
  }
}

// Always sets the test key, keeps a model the caller chose (so a non-empty model such as melia-1
// survives), and fixes endpointing at 400 ms, which later shows up in the open logs as
// endpointingMs=400 or maxDelayMs=400.
EngineSetup setupWithKey(EngineOptions options = {}) {
  options.apiKey = kKey;
  if (options.model.empty()) options.model = "enhanced";  // Speechmatics live needs a model other than melia-1
  EngineSetup setup;
  setup.options = options;
  setup.endpointingMs = 400;
  return setup;
}

// Renders messages for failure output: a text message as its data, a binary one as its size in
// angle brackets, each followed by a newline.
std::string texts(const std::vector<FakeWsMessage>& messages) {
  std::string all;
  for (const auto& m : messages) all += (m.text ? m.data : "<" + std::to_string(m.data.size()) + " bytes>") + "\n";
  return all;
}

// Members are built in declaration order, so the route scope is made after the server whose port
// it routes to, and the results object outlives any engine a test destroys at its end.
class LiveSttTest : public ::testing::Test {
 protected:
  // Only a text message holding StartRecognition gets an answer; the other engines never send
  // that, so for them the shared server stays silent unless a test pushes messages itself.
  LiveSttTest() {
    // Speechmatics accepts a session once its start message arrives.
    server.onMessage([](const FakeWsMessage& m) {
      if (m.text && m.data.find("StartRecognition") != std::string::npos) {
        return std::vector<FakeWsMessage>{{true, R"({"message":"RecognitionStarted","id":"s1"})"}};
      }
      return std::vector<FakeWsMessage>{};
    });
  }
  // The HTTP client is set up once for the whole suite, before any fixture opens a connection.
  static void SetUpTestSuite() { core::initHttpClient(); }
  // Checks every captured line, from the whole test, for the raw key, so a test fails if any
  // engine logs the secret on any path.
  void TearDown() override {
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }

  // The socket's silence watch with a ping after `ping` of quiet and the
  // loss after `silence`.
  void watchTheLine(std::chrono::milliseconds ping, std::chrono::milliseconds silence) {
    // Starts from the patient timeouts and shortens only the ping, silence and close bounds; the
    // old route is dropped before the new one is made, so engines opened afterwards see the new
    // timeouts.
    auto timeouts = test::patientTimeouts();
    timeouts.ping = ping;
    timeouts.silence = silence;
    timeouts.closeWait = 300ms;
    route.reset();
    route.emplace(routesTo(server), timeouts);
  }

  // Uses EXPECT rather than ASSERT so the engine is still returned when the link does not come up;
  // for the start-message engine it also waits for the acceptance log, after which audio is sent.
  std::unique_ptr<LiveSttFrame> openEngine(EngineKind kind, EngineOptions options = {}) {
    auto engine = makeEngine(kind, clock);
    engine->open(setupWithKey(options), results.callback());
    EXPECT_TRUE(linkUp(*engine));
    if (kind == EngineKind::speechmatics) {
      EXPECT_TRUE(eventually([&] { return logs.count({"live session accepted"}) > 0; }));
    }
    return engine;
  }

  test::LogCapture logs;
  FakeWssServer server;
  // Engaged from the start with patient timeouts, so a test that never touches the route still
  // reaches the fake under each real host name.
  std::optional<test::ConnectOverrideScope> route{std::in_place, routesTo(server), test::patientTimeouts()};
  // The reconnection's clock: its sleeps move it on at once (with a token real
  // pause, so the other threads get to run).
  test::FakeClock clock{1'000'000ms};
  // The fixture's results receive whatever openEngine's engines deliver; tests that need a fresh
  // count make their own Results.
  Results results;
};

// Walks kinds from -1 to 9, values outside the enum included, checking that supportsLive and the
// factory agree on exactly the four streaming kinds and that each built engine reports its display
// name; no connection is accepted, so building an engine dials nothing.
TEST_F(LiveSttTest, TheFactoryBuildsTheFourStreamingKindsOnly) {
  const std::map<EngineKind, std::string> live = {{EngineKind::openAi, "OpenAI (live)"},
                                                  {EngineKind::deepgram, "Deepgram (live)"},
                                                  {EngineKind::assemblyAi, "AssemblyAI (live)"},
                                                  {EngineKind::speechmatics, "Speechmatics (live)"}};
  for (int k = -1; k <= 9; ++k) {
    const auto kind = static_cast<EngineKind>(k);
    auto engine = makeLiveStt(kind);
    const auto it = live.find(kind);
    EXPECT_EQ(supportsLive(kind), it != live.end()) << k;
    ASSERT_EQ(engine != nullptr, it != live.end()) << k;
    if (engine) {
      EXPECT_EQ(engine->displayName(), it->second);
    }
  }
  EXPECT_EQ(server.connectionsAccepted(), 0u);
}

// An empty EngineSetup has no key, so each engine's open throws a runtime_error whose text starts
// with that engine's prefix, before any connection is tried.
TEST_F(LiveSttTest, OpenRefusesWithoutAKeyOrAPossibleConfiguration) {
  const std::map<EngineKind, std::string> prefixes = {{EngineKind::openAi, "OpenAI live: "},
                                                      {EngineKind::deepgram, "Deepgram live: "},
                                                      {EngineKind::assemblyAi, "AssemblyAI live: "},
                                                      {EngineKind::speechmatics, "Speechmatics live: "}};
  for (const auto& [kind, prefix] : prefixes) {
    auto engine = makeEngine(kind, clock);
    try {
      engine->open(EngineSetup{}, results.callback());
      ADD_FAILURE() << prefix << "opened without a key";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), prefix + "no API key \u2014 set it in the engine dialog");
    }
  }
  // setupWithKey keeps a non-empty model, so melia-1 reaches open here; the assignment below sets
  // it again on the copy, and open must refuse that model without dialing.
  EngineOptions melia;
  melia.model = "melia-1";
  auto speechmatics = makeEngine(EngineKind::speechmatics, clock);
  auto setup = setupWithKey(melia);
  setup.options.model = "melia-1";
  try {
    speechmatics->open(setup, results.callback());
    ADD_FAILURE() << "opened with melia-1";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Speechmatics live: needs one named language and a model other than melia-1");
  }
  EXPECT_EQ(server.connectionsAccepted(), 0u);
}

// A fake that answers every upgrade with 401 replaces the route; each engine's first attempt must
// end in the failed state with an error naming that status.
TEST_F(LiveSttTest, AProviderThatRefusesTheUpgradeFailsTheLinkWithTheSocketError) {
  test::FakeWssOptions refusing;
  refusing.upgradeStatus = 401;
  FakeWssServer refuser(refusing);
  route.reset();
  route.emplace(routesTo(refuser), test::patientTimeouts());
  for (auto kind : {EngineKind::openAi, EngineKind::deepgram, EngineKind::assemblyAi, EngineKind::speechmatics}) {
    auto engine = makeEngine(kind, clock);
    engine->open(setupWithKey(), results.callback());
    ASSERT_TRUE(eventually([&] { return engine->link().state == LiveLinkState::failed; }));
    const std::string text = engine->link().error;
    // Derives the prefix from the display name: Deepgram (live) becomes Deepgram followed by "
    // live: ", and rfind at position 0 returning 0 means the error starts with it.
    EXPECT_EQ(text.rfind(engine->displayName().substr(0, engine->displayName().find(" (live)")) + " live: ", 0), 0u)
        << text;
    EXPECT_NE(text.find("401"), std::string::npos) << text;
  }
  EXPECT_EQ(logs.count({"live socket open"}), 0u);
  // Four upgrade requests for four engines: the failed first connection is not followed by any
  // retry.
  EXPECT_EQ(refuser.upgradeRequests().size(), 4u) << "one attempt each: a first connection is not retried";
}

// The caller of open is the tray's thread: it must never wait on the network.
// The first connection is made on the engine's own thread and, when it
// cannot be made, fails the link within the client's bounds.
TEST_F(LiveSttTest, OpenNeverWaitsForTheNetwork) {
  // Each case routes the one host to either a fake that takes the connection but never completes
  // the upgrade, or a listener that never accepts; the error is the prefix the failed link must
  // start with.
  struct Case {
    const char* name;
    std::optional<FakeWssServer> peer;  // takes the connection and never answers the upgrade
    std::optional<test::SilentListener> unreachable;
    const char* error;
  };
  // Both cases run twice: once closing early while connecting, once waiting for the link to fail
  // on its own.
  std::vector<Case> cases(2);
  cases[0].name = "a peer that never answers the upgrade";
  test::FakeWssOptions mute;
  mute.neverUpgrade = true;
  cases[0].peer.emplace(mute);
  cases[0].error = "Deepgram live: The socket was closed due to a timeout";
  cases[1].name = "a provider that cannot be reached";
  cases[1].unreachable.emplace();
  cases[1].error = "Deepgram live: ";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto timeouts = test::patientTimeouts();
    timeouts.connect = 2000ms;
    timeouts.upgrade = 2000ms;
    route.reset();
    std::map<std::string, std::uint16_t> hosts = {
        {"api.deepgram.com", c.peer ? c.peer->port() : c.unreachable->port()}};
    route.emplace(hosts, timeouts);
    for (bool closeEarly : {true, false}) {
      DeepgramLiveStt engine(clock);
      auto start = std::chrono::steady_clock::now();
      engine.open(setupWithKey(), results.callback());
      // open returns within 1 s and leaves the link connecting, so the connection attempt runs
      // elsewhere.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms) << "open waited for the connection";
      EXPECT_EQ(engine.link().state, LiveLinkState::connecting);
      if (closeEarly) {
        // After 200 ms the attempt is still in flight; close must end it within 1 s rather than
        // wait for the connect or upgrade bound of 2000 ms.
        std::this_thread::sleep_for(200ms);
        start = std::chrono::steady_clock::now();
        engine.close();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms) << "close waited for the connection";
        continue;
      }
      // Without an early close the link must reach failed within 20 s; for the unreachable case
      // only the prefix is checked.
      ASSERT_TRUE(eventually([&] { return engine.link().state == LiveLinkState::failed; }, 20s));
      EXPECT_EQ(engine.link().error.rfind(c.error, 0), 0u) << engine.link().error;
    }
  }
  EXPECT_EQ(logs.count({"live socket open"}), 0u);
}

// What each engine sends, byte for byte, from the upgrade to the close.
TEST_F(LiveSttTest, EachProviderSendsItsOwnSession) {
  // A sawtooth of 512 samples, each i modulo 64 scaled into -0.5 to about 0.48; as 16-bit PCM it
  // is 2 bytes per sample, so 512 samples give the 1024 bytes asserted below.
  std::vector<float> frame(512);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<float>(i % 64) / 64.0f - 0.5f;
  const FakeWsMessage pcm{false, core::floatToPcm16(frame.data(), frame.size())};
  ASSERT_EQ(pcm.data.size(), 1024u);
  // 40000 zero samples become 80000 bytes, the binary message the fourth engine sends for
  // finalize.
  const std::vector<float> silence(40000, 0.0f);
  const FakeWsMessage finalizeSilence{false, core::floatToPcm16(silence.data(), silence.size())};

  struct Case {
    EngineKind kind;
    std::string target;
    std::string authorization;
    std::string openLog;
    std::vector<FakeWsMessage> sent;  // after open: sendAudio, finalize, keepAlive, close, close
  };
  // The expected text messages come from the same protocol helpers the engines use, built from the
  // same options and the 400 ms endpointing.
  const std::string startMessage = speechmaticsStartRecognition(setupWithKey().options, 400);
  const std::string sessionUpdate = openAiSessionUpdate(setupWithKey().options);
  const auto spanMessages = openAiSpanMessages(frame);
  // The expected list for this engine holds its session update followed by the messages for the
  // one frame; finalize, keepAlive and both closes add nothing to it.
  std::vector<FakeWsMessage> openAiSent = {{true, sessionUpdate}};
  for (const auto& m : spanMessages) openAiSent.push_back({true, m});
  // clang-format off
  const std::vector<Case> cases = {
      {EngineKind::deepgram, deepgramLiveUrl(setupWithKey().options, 400).substr(22), std::string("Token ") + kKey,
       "live socket open model=enhanced endpointingMs=400",
       {pcm, {true, R"({"type":"Finalize"})"}, {true, R"({"type":"KeepAlive"})"}, {true, R"({"type":"CloseStream"})"}}},
      {EngineKind::assemblyAi, assemblyAiLiveUrl(setupWithKey().options, 400).substr(30), kKey,
       "live socket open model=enhanced endpointingMs=400",
       {pcm, {true, R"({"type":"ForceEndpoint"})"}, {true, R"({"type":"KeepAlive"})"}, {true, R"({"type":"Terminate"})"}}},
      {EngineKind::openAi, "/v1/realtime?intent=transcription", std::string("Bearer ") + kKey,
       "live socket open model=enhanced", openAiSent},
      {EngineKind::speechmatics, "/v2", std::string("Bearer ") + kKey,
       "live socket open model=enhanced language=pt maxDelayMs=400",
       {{true, startMessage}, pcm, finalizeSilence, {true, R"({"last_seq_no":2,"message":"EndOfStream"})"}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Each case gets its own fake, with the same start-message answer as the fixture's server, and
    // the route is swapped to it.
    SCOPED_TRACE(c.openLog + " " + c.target);
    test::FakeWssServer fake;
    fake.onMessage([](const FakeWsMessage& m) {
      if (m.text && m.data.find("StartRecognition") != std::string::npos) {
        return std::vector<FakeWsMessage>{{true, R"({"message":"RecognitionStarted"})"}};
      }
      return std::vector<FakeWsMessage>{};
    });
    route.reset();
    route.emplace(routesTo(fake), test::patientTimeouts());
    // Logs are cleared per case, so the open log line is counted exactly once for this engine's
    // session.
    logs.clear();
    {
      auto engine = openEngine(c.kind);
      ASSERT_TRUE(fake.waitForUpgrades(1));
      const auto upgrade = fake.upgradeRequests()[0];
      EXPECT_EQ(upgrade.target, c.target);
      EXPECT_EQ(upgrade.header("Authorization"), c.authorization);
      EXPECT_EQ(logs.count({c.openLog.c_str()}), 1u);

      // A zero-length send must produce nothing: every expected list holds only one audio message,
      // from the send below it.
      engine->sendAudio(frame.data(), 0);
      engine->sendAudio(frame.data(), frame.size());
      engine->finalize();
      engine->keepAlive();
      // Closing twice must send one end message and one close frame: the expected lists and the
      // close codes each hold a single entry.
      engine->close();
      engine->close();
    }
    // The engine is destroyed at the end of the block above, then the test waits for the client
    // close and gives late messages 20 ms to arrive, so an extra one would show in the size check.
    ASSERT_TRUE(fake.waitForClientCloses(1));
    std::this_thread::sleep_for(20ms);
    const auto sent = fake.received();
    ASSERT_EQ(sent.size(), c.sent.size()) << texts(sent);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].text, c.sent[i].text) << i;
      EXPECT_EQ(sent[i].data, c.sent[i].data) << i;
    }
    // Exactly one close frame arrived, with the normal closure code 1000.
    EXPECT_EQ(fake.clientCloseCodes(), std::vector<int>{1000});
  }
}

// The fake never answers the start message until pushed, so the frame and finalize sent before
// acceptance stay off the wire.
TEST_F(LiveSttTest, SpeechmaticsHoldsAudioBackUntilTheSessionIsAccepted) {
  test::FakeWssServer silent;  // never answers the start message
  route.reset();
  route.emplace(routesTo(silent), test::patientTimeouts());
  SpeechmaticsLiveStt engine(clock);
  engine.open(setupWithKey(), results.callback());
  std::vector<float> frame(512, 0.25f);
  engine.sendAudio(frame.data(), frame.size());
  engine.finalize();
  ASSERT_TRUE(silent.waitForMessages(1));
  silent.pushText(R"({"message":"RecognitionStarted"})");
  ASSERT_TRUE(eventually([&] { return logs.count({"live session accepted \u2014 audio starts now"}) == 1; }));
  for (int i = 0; i < 3; ++i) engine.sendAudio(frame.data(), frame.size());
  engine.finalize();
  engine.close();
  ASSERT_TRUE(silent.waitForClientCloses(1));
  const auto sent = silent.received();
  // Six messages: the start, three 1024-byte frames, the 80000-byte finalize silence and the end;
  // the frame and finalize sent before acceptance are not among them.
  ASSERT_EQ(sent.size(), 6u) << texts(sent);  // start, 3 audio, the finalize silence, the end
  EXPECT_EQ(sent[1].data.size(), 1024u);
  EXPECT_EQ(sent[4].data.size(), 80000u);
  // last_seq_no counts the binary messages sent after acceptance: three frames plus the silence
  // make 4.
  EXPECT_EQ(sent[5].data, R"({"last_seq_no":4,"message":"EndOfStream"})");
}

// Scripted provider messages and the results they become, then what the
// merger makes of them.
TEST_F(LiveSttTest, ProviderMessagesBecomeResults) {
  // What each delivered result must hold, in delivery order; times are in milliseconds from the
  // start of the connection.
  struct Expected {
    std::string text;
    bool final, speechFinal, fromFinalize;
    std::int64_t startMs, endMs;
    std::string language;
  };
  struct Case {
    EngineKind kind;
    EngineOptions options;
    bool finalizeFirst;
    std::vector<std::string> messages;
    std::vector<Expected> results;
    std::vector<std::string> pieces;  // what the merger types
  };
  EngineOptions automatic;
  automatic.language = "";
  EngineOptions named;
  named.language = "pt";
  // First case: Metadata yields nothing, both "hello" finals are delivered though the merger types
  // the word once, 1.25 s with 0.5 s becomes 1250 to 1750 ms, a language list gives "en", and an
  // empty from_finalize result is delivered. Second case: an unformatted end of turn is not final,
  // the formatted one after the finalize request is fromFinalize, and a turn without words has 0
  // to 0. Fourth case: the partial yields nothing, whitespace is trimmed, a blank transcript is
  // dropped, and an Error message leaves later transcripts flowing.
  const std::vector<Case> cases = {
      {EngineKind::deepgram,
       automatic,
       false,
       {R"({"type":"Metadata","request_id":"r"})",
        R"({"type":"Results","start":1.25,"duration":0.5,"is_final":true,"speech_final":false,"channel":{"alternatives":[{"transcript":"hello"}]}})",
        R"({"type":"Results","start":1.25,"duration":0.5,"is_final":true,"channel":{"alternatives":[{"transcript":"hello"}]}})",
        R"({"type":"Results","start":1.75,"duration":0.25,"is_final":true,"speech_final":true,"channel":{"alternatives":[{"transcript":"world","languages":["en"]}]}})",
        R"({"type":"Results","start":2.0,"duration":0,"is_final":true,"from_finalize":true,"channel":{"alternatives":[{"transcript":""}]}})"},
       {{"hello", true, false, false, 1250, 1750, ""},
        {"hello", true, false, false, 1250, 1750, ""},
        {"world", true, true, false, 1750, 2000, "en"},
        {"", true, false, true, 2000, 2000, ""}},
       {"hello", "world"}},
      {EngineKind::assemblyAi,
       named,
       true,
       {R"({"type":"Begin","id":"s"})",
        R"({"type":"Turn","transcript":"bom dia","end_of_turn":false,"words":[{"start":100,"end":300}]})",
        R"({"type":"Turn","transcript":"bom dia","end_of_turn":true,"turn_is_formatted":false,"words":[{"start":100,"end":500}]})",
        R"({"type":"Turn","transcript":"Bom dia.","end_of_turn":true,"turn_is_formatted":true,"words":[{"start":100,"end":500}]})",
        R"({"type":"Turn","transcript":"Tudo bem?","end_of_turn":true,"turn_is_formatted":true,"language_code":"pt"})"},
       {{"bom dia", false, false, false, 100, 300, "pt"},
        {"bom dia", false, false, false, 100, 500, "pt"},
        {"Bom dia.", true, true, true, 100, 500, "pt"},
        {"Tudo bem?", true, true, false, 0, 0, "pt"}},
       {"Bom dia.", "Tudo bem?"}},
      {EngineKind::openAi,
       named,
       false,
       {R"({"type":"session.updated"})", R"({"type":"conversation.item.input_audio_transcription.delta","delta":"a"})",
        R"({"type":"conversation.item.input_audio_transcription.delta","delta":"b"})",
        R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"ab.","languages":[{"code":"en"}]})",
        R"({"type":"error","error":{"message":"buffer too small"}})",
        R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"cd."})"},
       {{"a", false, false, false, 0, 0, "pt"},
        {"ab", false, false, false, 0, 0, "pt"},
        {"ab.", true, true, true, 100000, 100000, "en"},
        {"cd.", true, true, true, 200000, 200000, "pt"}},
       {"ab.", "cd."}},
      {EngineKind::speechmatics,
       named,
       false,
       {R"({"message":"AddPartialTranscript","metadata":{"transcript":"ol","start_time":0.5,"end_time":0.7}})",
        R"({"message":"AddTranscript","metadata":{"transcript":" olá \n","start_time":0.5,"end_time":0.9}})",
        R"({"message":"AddTranscript","metadata":{"transcript":" ","start_time":0.9,"end_time":1.0}})",
        R"({"message":"Error","type":"quota_exceeded","reason":"too many sessions"})",
        R"({"message":"AddTranscript","metadata":{"transcript":"mundo","start_time":1.0,"end_time":1.4}})"},
       {{"olá", true, false, false, 500, 900, "pt"}, {"mundo", true, false, false, 1000, 1400, "pt"}},
       {"olá", "mundo"}},
  };
  // Each case uses its own Results so counts start at zero, and engines dial the fixture's shared
  // server.
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Results got;
    auto engine = makeEngine(c.kind, clock);
    auto setup = setupWithKey(c.options);
    engine->open(setup, got.callback());
    ASSERT_TRUE(linkUp(*engine));
    if (c.kind == EngineKind::speechmatics) {
      ASSERT_TRUE(eventually([&] { return logs.count({"speechmaticsLive", "live session accepted"}) > 0; }));
    }
    // With finalizeFirst the request is made before any provider message, so the first final that
    // answers it is marked fromFinalize.
    if (c.finalizeFirst) engine->finalize();
    for (const auto& m : c.messages) server.pushText(m);
    ASSERT_TRUE(got.waitFor(c.results.size()));
    // A short pause after the expected count lets any extra result arrive before close, so the
    // size assertion catches it.
    std::this_thread::sleep_for(30ms);
    engine->close();
    const auto all = got.all();
    ASSERT_EQ(all.size(), c.results.size());
    // A fresh merger per case, told first that a span has closed, turns the results into the
    // pieces it would type.
    audio::LiveResultMerger merger;
    merger.noteSpanClosed();
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& e = c.results[i];
      EXPECT_EQ(all[i].text, e.text) << i;
      EXPECT_EQ(all[i].final, e.final) << i;
      EXPECT_EQ(all[i].speechFinal, e.speechFinal) << i;
      EXPECT_EQ(all[i].fromFinalize, e.fromFinalize) << i;
      EXPECT_EQ(all[i].startMs, e.startMs) << i;
      EXPECT_EQ(all[i].endMs, e.endMs) << i;
      EXPECT_EQ(all[i].language, e.language) << i;
      const auto merged = merger.merge(all[i]);
      if (merged.hasPiece) pieces.push_back(merged.piece);
    }
    EXPECT_EQ(pieces, c.pieces);
  }
  // Logs are not cleared inside the loop, so these counts cover all four cases: the third engine's
  // error text and the fourth engine's refusal reason are each logged once.
  EXPECT_EQ(logs.count({"openAiLive", "live error msg=buffer too small"}), 1u);
  EXPECT_EQ(logs.count({"speechmaticsLive", "live session refused reason=too many sessions"}), 1u);
}

// A text that is not JSON and a two-byte binary frame precede a valid result; the first three
// engines must log one parse warning and still deliver the result.
TEST_F(LiveSttTest, AMessageThatIsNotJsonIsSkippedWithAWarning) {
  for (auto kind : {EngineKind::deepgram, EngineKind::assemblyAi, EngineKind::openAi, EngineKind::speechmatics}) {
    logs.clear();
    Results got;
    auto engine = makeEngine(kind, clock);
    engine->open(setupWithKey(), got.callback());
    ASSERT_TRUE(linkUp(*engine));
    server.pushText("this is not json");
    server.pushBinary("\x01\x02");
    // A result after the bad message shows that the session went on.
    switch (kind) {
      case EngineKind::deepgram:
        server.pushText(R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"ok"}]}})");
        break;
      case EngineKind::assemblyAi:
        server.pushText(R"({"type":"Turn","transcript":"ok","end_of_turn":true,"turn_is_formatted":true})");
        break;
      case EngineKind::openAi:
        server.pushText(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"ok"})");
        break;
      default: server.pushText(R"({"message":"AddTranscript","metadata":{"transcript":"ok"}})");
    }
    if (kind != EngineKind::speechmatics) {
      ASSERT_TRUE(got.waitFor(1)) << static_cast<int>(kind);
      EXPECT_EQ(logs.count({"WARN", "live parse failed msg=malformed response: "}), 1u) << static_cast<int>(kind);
    } else {
      // This engine opens here without waiting for acceptance, and no parse failure may be logged
      // for it; the fixed pause stands in for a result to wait on.
      std::this_thread::sleep_for(100ms);  // audio never started: the transcript is still read
      EXPECT_EQ(logs.count({"live parse failed"}), 0u);
    }
    engine->close();
  }
}

// A time field far outside range fails only its own result: the next message is still delivered,
// and the warning names the range.
TEST_F(LiveSttTest, ATimeOutOfRangeFailsThatResultAndTheSessionGoesOn) {
  struct Case {
    EngineKind kind;
    std::string bad;
    std::string good;
  };
  const Case cases[] = {
      {EngineKind::deepgram,
       R"({"type":"Results","is_final":true,"start":1e10,"duration":1,"channel":{"alternatives":[{"transcript":"lost"}]}})",
       R"({"type":"Results","is_final":true,"start":2,"duration":1,"channel":{"alternatives":[{"transcript":"ok"}]}})"},
      {EngineKind::assemblyAi,
       R"({"type":"Turn","transcript":"lost","end_of_turn":true,"turn_is_formatted":true,"words":[{"start":0,"end":1e13}]})",
       R"({"type":"Turn","transcript":"ok","end_of_turn":true,"turn_is_formatted":true,"words":[{"start":2000,"end":3000}]})"},
      {EngineKind::speechmatics,
       R"({"message":"AddTranscript","metadata":{"transcript":"lost","start_time":-1e10,"end_time":1}})",
       R"({"message":"AddTranscript","metadata":{"transcript":"ok","start_time":2,"end_time":3}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    logs.clear();
    Results got;
    auto engine = makeEngine(c.kind, clock);
    engine->open(setupWithKey(), got.callback());
    ASSERT_TRUE(linkUp(*engine));
    if (c.kind == EngineKind::speechmatics) {
      ASSERT_TRUE(eventually([&] { return logs.count({"live session accepted"}) > 0; }));
    }
    // The bad message is sent first, so if it had been delivered it would be the first and only
    // result checked below.
    server.pushText(c.bad);
    server.pushText(c.good);
    ASSERT_TRUE(got.waitFor(1));
    const auto delivered = got.all();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].text, "ok");
    // A start of 2 s with 1 s duration gives 2000 to 3000 ms; the second engine's word times are
    // already milliseconds.
    EXPECT_EQ(delivered[0].startMs, 2000);
    EXPECT_EQ(delivered[0].endMs, 3000);
    EXPECT_EQ(logs.count({"WARN", "live parse failed msg=time out of range"}), 1u);
    engine->close();
  }
}

// --- reconnection ---

TEST_F(LiveSttTest, ALostConnectionThatHadHeldIsMadeAgainAtOnce) {
  // A connection that lived long on the engine's clock is replaced without a wait or a retry
  // warning, with the same target and credentials.
  auto engine = openEngine(EngineKind::deepgram);
  ASSERT_TRUE(server.waitForUpgrades(1));
  // Moving the fake clock 60 s makes the connection old enough to count as one that held before it
  // is cut.
  clock.advance(60s);
  server.dropSession();  // in mid-utterance
  ASSERT_TRUE(server.waitForUpgrades(2));
  ASSERT_TRUE(eventually([&] { return logs.count({"deepgramLive", "live socket reconnected"}) == 1; }));
  // No down warning, since the first reconnection attempt succeeds.
  EXPECT_EQ(logs.count({"live socket down"}), 0u);
  const auto upgrades = server.upgradeRequests();
  EXPECT_EQ(upgrades[1].target, upgrades[0].target);
  EXPECT_EQ(upgrades[1].header("Authorization"), upgrades[0].header("Authorization"));

  // The new connection carries audio and results as the first did.
  std::vector<float> frame(512, 0.5f);
  engine->sendAudio(frame.data(), frame.size());
  ASSERT_TRUE(server.waitForMessages(1));
  server.pushText(R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"back"}]}})");
  ASSERT_TRUE(results.waitFor(1));

  clock.advance(60s);
  // A peer close frame after another 60 s is healed the same way: a third upgrade and a second
  // reconnected log, still without a down warning.
  server.closeSession();  // a close frame from the peer heals the same way
  ASSERT_TRUE(server.waitForUpgrades(3));
  ASSERT_TRUE(eventually([&] { return logs.count({"live socket reconnected"}) == 2; }));
  EXPECT_EQ(logs.count({"live socket down"}), 0u);
}

// Three seconds of life on the fake clock is enough for a cut connection to be retried without any
// wait.
TEST_F(LiveSttTest, AConnectionCutAfterThreeSecondsIsMadeAgainAtOnce) {
  auto engine = openEngine(EngineKind::deepgram);
  ASSERT_TRUE(server.waitForUpgrades(1));
  clock.advance(3s);
  const auto droppedAt = clock.nowMs();
  server.dropSession();  // mid-utterance, long before any quick-death rule applies
  ASSERT_TRUE(server.waitForUpgrades(2));
  // The fake clock advances only through the engine's sleeps, so an unchanged reading means the
  // first attempt was made without sleeping.
  EXPECT_EQ(clock.nowMs() - droppedAt, 0) << "no wait before the first attempt";
  ASSERT_TRUE(eventually([&] { return logs.count({"deepgramLive", "live socket reconnected"}) == 1; }));
  EXPECT_EQ(logs.count({"live socket down"}), 0u) << "no attempt has failed";
}

// The clock is never advanced, so each connection dies as soon as it opens and the waits between
// attempts grow.
TEST_F(LiveSttTest, AProviderThatHangsUpAtOnceIsRetriedAtOnceThenEverMoreSlowly) {
  auto engine = openEngine(EngineKind::assemblyAi);
  std::vector<std::int64_t> waits;
  std::int64_t previous = 0;
  for (std::size_t i = 1; i <= 5; ++i) {
    ASSERT_TRUE(server.waitForUpgrades(i));
    // The receiver sleeps only after the close below, so the clock now says
    // when this attempt was made.
    if (i > 1) waits.push_back(clock.nowMs() - previous);
    previous = clock.nowMs();
    // Each connection is closed by the peer with code 1008 as soon as its upgrade is seen.
    server.closeSession(1008);
  }
  // The first loss is retried at once, then each wait doubles from 1000 ms: 0, 1000, 2000, 4000
  // between the five attempts.
  EXPECT_EQ(waits, (std::vector<std::int64_t>{0, 1000, 2000, 4000}));
  ASSERT_TRUE(eventually([&] { return logs.count({"live socket down"}) == 4; }));
  const auto warnings = logs.matching({"WARN", "assemblyAiLive", "live socket down \u2014 retrying"});
  ASSERT_EQ(warnings.size(), 4u);
  // Each warning names the wait before the next attempt, so the fifth close logs 8000 ms even
  // though no sixth attempt is awaited here.
  const char* logged[] = {"ms=1000 ", "ms=2000 ", "ms=4000 ", "ms=8000 "};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(warnings[i].find(logged[i]), std::string::npos) << warnings[i];
    EXPECT_NE(warnings[i].find(" ms after it opened"), std::string::npos) << warnings[i];
  }
  engine->close();
}

// After a long-lived session is dropped, every attempt meets a fake answering 503; the waits
// double from 1000 ms and stop growing at 30000 ms.
TEST_F(LiveSttTest, FailedAttemptsBackOffToThirtySecondsAndAHealedConnectionStartsOver) {
  auto engine = openEngine(EngineKind::speechmatics);
  ASSERT_TRUE(server.waitForUpgrades(1));
  test::FakeWssOptions refusing;
  refusing.upgradeStatus = 503;
  FakeWssServer refuser(refusing);
  route.reset();
  route.emplace(routesTo(refuser), test::patientTimeouts());
  clock.advance(60s);
  server.dropSession();
  // Seven failures give waits of 1000, 2000, 4000, 8000, 16000, 30000 and 30000 ms, the last two
  // showing the cap.
  ASSERT_TRUE(eventually([&] { return logs.count({"live socket down"}) >= 7; }));

  route.reset();
  route.emplace(routesTo(server), test::patientTimeouts());
  // Restoring the route to the working fake lets the next attempt succeed, logged as the one
  // reconnection.
  ASSERT_TRUE(eventually([&] { return logs.count({"live socket reconnected"}) == 1; }));
  const auto warnings = logs.matching({"speechmaticsLive", "live socket down \u2014 retrying"});
  const char* waits[] = {"ms=1000 ", "ms=2000 ", "ms=4000 ", "ms=8000 ", "ms=16000 ", "ms=30000 ", "ms=30000 "};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_NE(warnings[i].find(waits[i]), std::string::npos) << warnings[i];
    EXPECT_NE(warnings[i].find("503"), std::string::npos) << warnings[i];
  }

  // The new session starts over: the start message again, audio only after
  // its acceptance, and the sequence counted from 0.
  ASSERT_TRUE(eventually([&] { return logs.count({"live session accepted"}) == 2; }));
  // One frame on the new session should be counted from 0, so its end message must report
  // last_seq_no 1.
  std::vector<float> frame(512, 0.5f);
  engine->sendAudio(frame.data(), frame.size());
  const std::size_t before = server.received().size();
  clock.advance(60s);
  // Logs are cleared before close, so only what close logs is left for TearDown to check after the
  // earlier lines.
  logs.clear();
  engine->close();
  ASSERT_TRUE(server.waitForMessages(before + 1));
  const auto sent = server.received();
  EXPECT_EQ(sent.back().data, R"({"last_seq_no":1,"message":"EndOfStream"})");
  std::size_t starts = 0;
  // Two start messages in all: one for the first session and one after the reconnection.
  for (const auto& m : sent) starts += m.text && m.data.find("StartRecognition") != std::string::npos;
  EXPECT_EQ(starts, 2u);
}

// The first connection's session update is received, a delta is delivered, the session is dropped,
// and the second message must be the same update sent on the new connection.
TEST_F(LiveSttTest, OpenAiSendsItsConfigurationAgainAfterAReconnection) {
  auto engine = openEngine(EngineKind::openAi);
  ASSERT_TRUE(server.waitForMessages(1));
  server.pushText(R"({"type":"conversation.item.input_audio_transcription.delta","delta":"lost "})");
  ASSERT_TRUE(results.waitFor(1));
  clock.advance(60s);
  server.dropSession();
  ASSERT_TRUE(server.waitForMessages(2));
  server.pushText(R"({"type":"conversation.item.input_audio_transcription.delta","delta":"new"})");
  ASSERT_TRUE(results.waitFor(2));
  // The second result is "new" alone, so text accumulated from the cut-off connection's deltas
  // does not carry into the new one.
  EXPECT_EQ(results.all()[1].text, "new");  // the cut-off deltas are gone
  const auto sent = server.received();
  EXPECT_EQ(sent[0].data, sent[1].data);
  EXPECT_NE(sent[1].data.find("session.update"), std::string::npos);
}

// Each connection counts its times from 0, so a short answer said first on
// every new connection has the same text and start each time.
TEST_F(LiveSttTest, TheSameWordSaidFirstOnThreeConnectionsIsTypedThreeTimes) {
  // A final word starting at 0.24 s, pushed as the first result of each of three connections.
  const std::string yes =
      R"({"type":"Results","start":0.24,"duration":0.3,"is_final":true,"speech_final":true,"channel":{"alternatives":[{"transcript":"Yes."}]}})";
  auto engine = openEngine(EngineKind::deepgram);
  audio::LiveResultMerger merger;
  std::vector<std::string> typed;
  for (std::size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(server.waitForUpgrades(i));
    // Before the i-th push, i-1 reconnections must have been logged, so each push reaches a fresh
    // connection.
    ASSERT_TRUE(eventually([&] { return logs.count({"live socket reconnected"}) == i - 1; }));
    server.pushText(yes);
    ASSERT_TRUE(results.waitFor(i));
    // A span closes before each merge, so the merger may type the same text at the same start
    // again.
    merger.noteSpanClosed();
    const auto merged = merger.merge(results.all()[i - 1]);
    if (merged.hasPiece) typed.push_back(merged.piece);
    // Advancing 60 s before each drop makes the connection count as one that held, so it is
    // replaced without a wait.
    clock.advance(60s);
    if (i < 3) server.dropSession();
  }
  EXPECT_EQ(typed, (std::vector<std::string>{"Yes.", "Yes.", "Yes."}));
  std::vector<std::uint64_t> connections;
  for (const auto& r : results.all()) connections.push_back(r.connection);
  // Each result carries its connection number, counted from 1 and rising by one per reconnection.
  EXPECT_EQ(connections, (std::vector<std::uint64_t>{1, 2, 3}));
  engine->close();
}

// The span's ForceEndpoint goes into a connection that has died without a
// word; the sentence said on the new one must not be cut at its first turn.
TEST_F(LiveSttTest, AssemblyAiTypesTheFirstSentenceAfterASilentLossAsOneUtterance) {
  // A 1000 ms silence bound lets the silent connection below be found lost quickly.
  watchTheLine(100ms, 1000ms);
  // Builds a formatted end-of-turn message whose single word runs from startMs to startMs + 400,
  // for example 200 to 600.
  const auto turn = [](const std::string& text, int startMs) {
    return R"({"type":"Turn","transcript":")" + text +
           R"(","end_of_turn":true,"turn_is_formatted":true,"words":[{"start":)" + std::to_string(startMs) +
           R"(,"end":)" + std::to_string(startMs + 400) + "}]}";
  };
  auto engine = openEngine(EngineKind::assemblyAi);
  ASSERT_TRUE(server.waitForUpgrades(1));
  audio::LiveResultMerger merger;
  std::vector<audio::LiveMerge> done;
  // Keeps only the merges that complete an utterance, in the order they happen.
  const auto merge = [&](const LiveResult& r) {
    auto m = merger.merge(r);
    if (m.utteranceDone) done.push_back(m);
  };

  server.pushText(turn("I left.", 100));
  ASSERT_TRUE(results.waitFor(1));
  merge(results.all()[0]);
  // Once the server stops answering, the frame and the finalize request go into a connection that
  // will be found silent and replaced.
  server.stopAnswering();
  std::vector<float> frame(512, 0.25f);
  engine->sendAudio(frame.data(), frame.size());
  const auto span = merger.noteSpanClosed();
  engine->finalize();  // never answered
  clock.advance(60s);
  ASSERT_TRUE(server.waitForUpgrades(2));
  ASSERT_TRUE(eventually([&] { return logs.count({"assemblyAiLive", "live socket reconnected"}) == 1; }));
  // The merger's deadline for the closed span ends the first utterance, since no answer to the
  // finalize request ever comes.
  auto deadline = merger.takeIfCurrent(span);  // the pipeline's deadline after the span's close
  ASSERT_TRUE(deadline.utteranceDone);
  done.push_back(deadline);

  // One sentence in two turns on the new connection, then its span's close and the answer.
  server.pushText(turn("So we", 200));
  // Two turns on the new connection must both be delivered as ordinary finals, not as the answer
  // to the finalize request made on the lost connection.
  server.pushText(turn("go home.", 900));
  ASSERT_TRUE(results.waitFor(3));
  merge(results.all()[1]);
  merge(results.all()[2]);
  merger.noteSpanClosed();
  engine->finalize();
  // An empty turn after the second finalize is that request's answer, marked fromFinalize, and it
  // ends the utterance made of both turns.
  server.pushText(turn("", 1400));
  ASSERT_TRUE(results.waitFor(4));
  const auto all = results.all();
  EXPECT_FALSE(all[1].fromFinalize) << "a final of the new session taken as the old request's answer";
  EXPECT_FALSE(all[2].fromFinalize);
  EXPECT_TRUE(all[3].fromFinalize);
  merge(all[3]);
  // Two utterances: the sentence before the loss, and both turns after it joined into one.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].utteranceText, "I left.");
  EXPECT_EQ(done[1].utteranceText, "So we go home.");
  engine->close();
}

// With the server stopped, each attempt fails and the waits grow until one of 30000 ms is logged;
// from then on the fake clock holds its sleeps.
TEST_F(LiveSttTest, CloseDuringTheBackoffWaitEndsAtOnce) {
  // Fast sleeps up to the first 30 s wait, held ones from then on: the wait
  // must end at the close, not run its course.
  auto engine = std::make_unique<DeepgramLiveStt>(clock);
  engine->open(setupWithKey(), results.callback());
  ASSERT_TRUE(linkUp(*engine));
  clock.advance(60s);
  server.stop();  // every further attempt fails
  ASSERT_TRUE(eventually([&] { return logs.count({"live socket down", "ms=30000"}) >= 1; }));
  // In hold mode the next sleep really blocks, so only close can end it promptly.
  clock.setMode(test::FakeClock::Mode::hold);
  const std::size_t attempts = logs.count({"live socket down"});
  // The pause lets the engine enter the held wait before close is called.
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  engine->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the wait ran its course of 30 s";
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(logs.count({"live socket reconnected"}), 0u);
  // At most one more attempt may have started before the close, and none succeeds afterwards.
  EXPECT_LE(logs.count({"live socket down"}), attempts + 1) << "no attempt after the close";
}

// --- closing ---

TEST_F(LiveSttTest, NoResultIsDeliveredOnceCloseHasBegun) {
  // The first delivery blocks inside the callback until release, so the second final arrives while
  // close is under way.
  std::promise<void> firstArrived;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> delivered{0};
  DeepgramLiveStt engine(clock);
  // Delivery runs the callback on the engine's side; the counter is atomic since it is read from
  // the test thread.
  engine.open(setupWithKey(), [&](const LiveResult&) {
    if (++delivered == 1) {
      firstArrived.set_value();
      released.wait();
    }
  });
  const std::string final = R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"x"}]}})";
  server.pushText(final);
  firstArrived.get_future().wait();
  server.pushText(final);  // arrives while the first is being typed
  // close runs on another thread, since it cannot finish while the first callback is still
  // blocked.
  auto closing = std::async(std::launch::async, [&] { engine.close(); });
  // The end message goes out once close has begun.
  ASSERT_TRUE(server.waitForMessages(1));
  EXPECT_EQ(server.received()[0].data, R"({"type":"CloseStream"})");
  release.set_value();
  closing.get();
  // Only the first final was delivered: the one waiting when close began is dropped.
  EXPECT_EQ(delivered.load(), 1);
}

// Destroying an open engine without close must still send the end message, send a close frame and
// leave no connection open.
TEST_F(LiveSttTest, DroppingAnOpenEngineEndsItsSession) {
  {
    auto engine = openEngine(EngineKind::deepgram);
    ASSERT_TRUE(server.waitForUpgrades(1));
  }
  ASSERT_TRUE(server.waitForClientCloses(1));
  ASSERT_TRUE(server.waitForMessages(1));
  EXPECT_EQ(server.received().back().data, R"({"type":"CloseStream"})");
  EXPECT_TRUE(server.waitForNoConnections());
}

// --- a network that fails ---

TEST_F(LiveSttTest, AHangingNameLookupHoldsNeitherOpenNorClose) {
  // Name lookups hang 10 s while the connect bound is 1000 ms, so the first connection must fail
  // on that bound, with open returning quickly.
  test::HangingNameLookup lookup(10s);
  auto timeouts = test::patientTimeouts();
  timeouts.connect = 1000ms;
  route.reset();
  route.emplace(routesTo(server), timeouts);
  {
    DeepgramLiveStt engine(clock);
    const auto start = std::chrono::steady_clock::now();
    engine.open(setupWithKey(), results.callback());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "open waited for the lookup";
    ASSERT_TRUE(eventually([&] { return engine.link().state == LiveLinkState::failed; }));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "the link waited for the lookup";
    // The error names the host and the connect bound in milliseconds.
    EXPECT_EQ(engine.link().error, "Deepgram live: name lookup of api.deepgram.com timed out after 1000 ms");
  }

  // The receiver reconnects at once after a loss, and its lookup hangs
  // longer than the program's own 5 s connect bound.
  route.reset();
  timeouts.connect = 5000ms;
  route.emplace(routesTo(server), timeouts);
  // Lookups resolve at once, so this engine opens normally; they are made to hang again only
  // before the drop.
  lookup.holdFor(0ms);
  auto engine = openEngine(EngineKind::deepgram);
  ASSERT_TRUE(server.waitForUpgrades(1));
  lookup.holdFor(10s);
  clock.advance(60s);
  server.dropSession();
  // Waiting for three begun lookups places close while a reconnection's lookup hangs.
  ASSERT_TRUE(lookup.waitForBegun(3, 20s));
  const auto start = std::chrono::steady_clock::now();
  engine->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "close waited for the lookup";
  EXPECT_EQ(logs.count({"live socket reconnected"}), 0u);
  // Exactly one loss is logged and no reconnection completes before close.
  EXPECT_EQ(logs.count({"WARN", "deepgramLive", "live socket lost"}), 1u);
}

// With pings every 100 ms and a 2000 ms silence bound, a peer that answers pings keeps the
// connection through a quiet stretch.
TEST_F(LiveSttTest, APeerThatAnswersPingsIsKeptAndOneThatFallsSilentIsReplacedAtOnce) {
  watchTheLine(100ms, 2000ms);
  auto engine = openEngine(EngineKind::deepgram);
  ASSERT_TRUE(server.waitForUpgrades(1));
  // A quiet room: nobody speaks for three silence bounds, and the provider
  // answers pings only.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(logs.count({"live socket lost"}), 0u);
  EXPECT_EQ(server.connectionsAccepted(), 1u);

  // The provider goes silent mid-session and keeps the connection.
  server.stopAnswering();
  std::vector<float> frame(512, 0.25f);
  // Sending audio after the server goes silent; the loss must follow within the silence bound, and
  // the first reconnection is made without a retry wait.
  engine->sendAudio(frame.data(), frame.size());  // the last thing it reads
  const auto stoppedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.waitForUpgrades(2));
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 10s);
  ASSERT_TRUE(eventually([&] { return logs.count({"live socket reconnected"}) == 1; }));
  EXPECT_EQ(logs.count({"WARN", "deepgramLive", "live socket lost err=no answer from the server for 2000 ms"}), 1u);
  // No down warning, since the first attempt after the silence loss succeeds.
  EXPECT_EQ(logs.count({"live socket down"}), 0u) << "the first attempt is made at once";

  server.pushText(R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"back"}]}})");
  ASSERT_TRUE(results.waitFor(1));
  EXPECT_EQ(results.all()[0].text, "back");
  engine->close();
}

// --- the program's own sleep ---

class LiveSttSleepTest : public LiveSttTest {
 protected:
  // A 1500 ms silence bound, so the 4 s stop below is more than twice it.
  LiveSttSleepTest() { watchTheLine(200ms, 1500ms); }
};

// The whole test process is stopped (SIGSTOP) for four seconds, more than
// twice the silence bound, in the middle of a phrase, and then continued.
TEST_F(LiveSttSleepTest, AProcessStoppedInMidPhraseKeepsAHealthyConnectionAndTheWholePhrase) {
  auto engine = openEngine(EngineKind::deepgram);
  ASSERT_TRUE(server.waitForUpgrades(1));
  const std::vector<float> frame(512, 0.25f);
  // Thirty-two frames of 512 samples with a 32 ms pause after each, about a second of sending in
  // all.
  constexpr std::size_t kFrames = 32;  // a second of speech
  std::optional<test::ChildProcess> stopper;
  for (std::size_t i = 0; i < kFrames; ++i) {
    if (i == kFrames / 2) {
      const std::string self = std::to_string(::getpid());
      // The stop may come at any point from here on: every moment until it
      // is seen lies between two readings of the clock.
      auto last = std::chrono::steady_clock::now();
      const auto end = last + 20s;
      // A child shell stops this process, sleeps 4 s and continues it.
      stopper.emplace(
          std::vector<std::string>{"/bin/sh", "-c", "kill -STOP " + self + "; sleep 4; kill -CONT " + self});
      bool stopped = false;
      while (!stopped && last < end) {
        std::this_thread::sleep_for(10ms);
        const auto now = std::chrono::steady_clock::now();
        stopped = now - last > 3s;
        last = now;
      }
      ASSERT_TRUE(stopped) << "the process was never stopped";
    }
    engine->sendAudio(frame.data(), frame.size());
    std::this_thread::sleep_for(32ms);
  }
  engine->finalize();
  // Thirty-two frames plus the finalize message; the pause after lets a loss found late show up in
  // the checks below.
  ASSERT_TRUE(server.waitForMessages(kFrames + 1));
  std::this_thread::sleep_for(500ms);  // a loss found late would show now
  std::size_t audio = 0;
  for (const auto& m : server.received()) audio += !m.text && m.data.size() == 1024;
  EXPECT_EQ(audio, kFrames) << "the phrase reached the provider cut";
  EXPECT_EQ(server.connectionsAccepted(), 1u);
  // The streamed message is evaluated only when the expectation fails, so indexing the first match
  // happens only when at least one exists.
  EXPECT_EQ(logs.count({"live socket lost"}), 0u) << logs.matching({"live socket lost"})[0];
  engine->close();
}

// A peer that went while the process did not run is replaced as soon as it
// runs again, not once a ping has gone unanswered.
TEST_F(LiveSttSleepTest, APeerThatWentWhileTheProcessWasStoppedIsReplacedAtOnce) {
  // A jump of 30 s on the watch clock looks like time passed while the process was stopped; the
  // loss found on waking must be replaced within a second, with no silence-bound loss logged.
  test::JumpingClock watchClock;
  auto engine = openEngine(EngineKind::deepgram);
  ASSERT_TRUE(server.waitForUpgrades(1));
  clock.advance(60s);
  watchClock.jump(30s);
  server.dropSession();
  const auto woke = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.waitForUpgrades(2));
  EXPECT_LT(std::chrono::steady_clock::now() - woke, 1000ms);
  ASSERT_TRUE(eventually([&] { return logs.count({"live socket reconnected"}) == 1; }));
  EXPECT_EQ(logs.count({"no answer from the server"}), 0u);
  engine->close();
}

// The send timer is 60 s here, so a close that waited for a send to finish
// would take a minute.
TEST_F(LiveSttTest, CloseReturnsWithinItsBoundWhenThePeerStopsReadingOrNeverAnswersTheClose) {
  // Two peers that would keep close waiting: one that reads nothing while audio streams, and one
  // that answers with a frame that is not UTF-8 and never answers the close.
  struct Case {
    const char* name;
    test::FakeWssOptions options;
    bool streams;  // audio keeps coming, as from the live worker
  };
  std::vector<Case> cases(2);
  cases[0].name = "a peer that reads nothing, with the send buffer full";
  cases[0].options.readMessages = false;
  cases[0].streams = true;
  cases[1].name = "a peer that sends a frame that is not UTF-8 and never answers the close";
  cases[1].options.badTextAfterClose = true;
  cases[1].streams = false;
  // A 300 ms close wait bounds how long close waits for the peer's answer.
  auto timeouts = test::patientTimeouts();
  timeouts.closeWait = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    FakeWssServer peer(c.options);
    route.reset();
    route.emplace(routesTo(peer), timeouts);
    // Allocated raw so that, if close hangs, the detached thread can keep using it and the test
    // moves on without destroying it.
    auto* engine = new DeepgramLiveStt(clock);  // left to a hung thread, should the fault come back
    engine->open(setupWithKey(), results.callback());
    ASSERT_TRUE(linkUp(*engine));
    // Sixteen thousand samples per send, sent in a loop by a worker until the streaming flag
    // clears.
    const std::vector<float> second(16000, 0.25f);
    auto streaming = std::make_shared<std::atomic<bool>>(c.streams);
    std::thread worker;
    if (c.streams) {
      worker = std::thread([engine, streaming, second] {
        while (*streaming) engine->sendAudio(second.data(), second.size());
      });
      std::this_thread::sleep_for(1s);  // every buffer on the way fills up
    } else {
      engine->sendAudio(second.data(), second.size());  // the peer answers it with the bad frame
      // A failed read is the loss of the connection, though the close it
      // started is never answered.
      ASSERT_TRUE(peer.waitForUpgrades(2));
      EXPECT_EQ(logs.count({"live socket lost"}), 1u);
    }
    auto closed = std::make_shared<std::promise<void>>();
    auto closing = closed->get_future();
    const auto start = std::chrono::steady_clock::now();
    // close runs on a detached thread so the test can time it with a 3 s limit and never block on
    // it.
    std::thread([engine, closed] {
      engine->close();
      closed->set_value();
    }).detach();
    const bool returned = closing.wait_for(3s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "close still blocked after 3 s";
    if (returned) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
    *streaming = false;
    // If close did not return, the worker and the engine are left to run, so the next case still
    // runs.
    if (!returned) {
      worker.detach();
      continue;
    }
    // The worker is joined before delete, so no send is running on the engine when it is
    // destroyed.
    if (worker.joinable()) worker.join();
    delete engine;
  }
}

// Behind a real HTTP proxy (tinyproxy), with the providers reachable only
// through it.
constexpr const char* kProxyPassword = "pr0xy-S3CRET";

// One row per engine for the proxy tests, with a message that makes that engine deliver the word
// through.
struct Engine {
  EngineKind kind;
  const char* result;  // a provider message that yields the result "through"
};

// Each row's message is one its engine turns into a final; the fourth engine's row carries start
// and end times.
const Engine kEngines[] = {
    {EngineKind::deepgram,
     R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"through"}]}})"},
    {EngineKind::assemblyAi, R"({"type":"Turn","transcript":"through","end_of_turn":true,"turn_is_formatted":true})"},
    {EngineKind::openAi, R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"through"})"},
    {EngineKind::speechmatics,
     R"({"message":"AddTranscript","metadata":{"transcript":"through","start_time":0.5,"end_time":0.9}})"},
};

// Why `open` threw, or "opened" when it did not.
// Why the engine's first connection failed: what open threw, or the reason
// its link gave once the connection, made on the engine's own thread, failed.
std::string openFailure(LiveSttFrame& engine) {
  // Results held only for this call: the engine is closed before returning, so nothing delivers
  // into it afterwards.
  Results ignored;
  try {
    engine.open(setupWithKey(), ignored.callback());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  // Waits up to 20 s for the link to leave connecting; a link still connecting after that is
  // reported as such.
  const bool settled = eventually([&] { return engine.link().state != LiveLinkState::connecting; }, 20s);
  const LiveLink link = engine.link();
  // The link is read before close, so the reason reported is the one the first connection gave.
  engine.close();
  if (!settled) return "still connecting";
  return link.state == LiveLinkState::failed ? link.error : "opened";
}

// Skips when the proxy program cannot run, and clears every proxy and desktop variable, so only
// the https_proxy the test sets picks the proxy.
class LiveProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = test::Tinyproxy::unavailableReason()) GTEST_SKIP() << *reason;
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
                             "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION"}) {
      env.unset(name);
    }
    server.onMessage([](const FakeWsMessage& m) {
      if (m.text && m.data.find("StartRecognition") != std::string::npos) {
        return std::vector<FakeWsMessage>{{true, R"({"message":"RecognitionStarted","id":"s1"})"}};
      }
      return std::vector<FakeWsMessage>{};
    });
  }
  // Both secrets are checked in every captured line, so any log that prints the key or the proxy
  // password fails the test.
  void TearDown() override {
    for (const auto& line : logs.lines()) {
      EXPECT_EQ(line.find(kKey), std::string::npos) << line;
      EXPECT_EQ(line.find(kProxyPassword), std::string::npos) << line;
    }
  }

  test::LogCapture logs;
  test::ScopedEnv env;
  test::FakeWssServer server;
  // The reconnection's clock: its sleeps move it on at once (with a token real
  // pause, so the other threads get to run).
  test::FakeClock clock{1'000'000ms};
  Results results;
};

TEST_F(LiveProxyTest, EachEngineStreamsThroughTheProxyAndADropIsHealedThroughIt) {
  // A proxy that requires credentials, given them through the URL placed in https_proxy; the route
  // sends each host through this proxy to the fake.
  test::Tinyproxy proxy({.user = "velquarin", .password = kProxyPassword});
  env.set("https_proxy", proxy.url(true));
  test::ProxiedRouteScope route(routesTo(server), test::patientTimeouts());
  std::size_t upgrades = 0;
  for (const auto& e : kEngines) {
    SCOPED_TRACE(static_cast<int>(e.kind));
    // Tunnel and result counts are taken per engine, since the proxy and results outlive the loop.
    const std::size_t tunnels = proxy.tunnels();
    const std::size_t before = results.all().size();
    auto engine = makeEngine(e.kind, clock);
    engine->open(setupWithKey(), results.callback());
    ASSERT_TRUE(server.waitForUpgrades(++upgrades));
    // One new tunnel per connection, and the upgrade still carries the key in its authorization
    // header.
    EXPECT_EQ(proxy.tunnels(), tunnels + 1);
    EXPECT_EQ(server.upgradeRequests().back().header("Authorization").find(kKey) != std::string::npos, true);
    std::vector<float> frame(512, 0.25f);
    if (e.kind == EngineKind::speechmatics) {
      ASSERT_TRUE(eventually([&] { return logs.count({"live session accepted"}) > 0; }));
    }
    engine->sendAudio(frame.data(), frame.size());
    engine->finalize();
    server.pushText(e.result);
    ASSERT_TRUE(results.waitFor(before + 1));
    EXPECT_EQ(results.all().back().text, "through");

    // The tunnel goes down under the session: the next one is through the proxy too.
    server.dropSession();
    // The reconnection also goes through the proxy: a second tunnel for the same engine.
    ASSERT_TRUE(server.waitForUpgrades(++upgrades));
    ASSERT_TRUE(eventually([&] { return logs.count({"live socket reconnected"}) > 0; }));
    EXPECT_EQ(proxy.tunnels(), tunnels + 2);
    if (e.kind == EngineKind::speechmatics) {
      ASSERT_TRUE(eventually([&] { return logs.count({"live session accepted"}) > 1; }));
    }
    server.pushText(e.result);
    ASSERT_TRUE(results.waitFor(before + 2));
    engine->close();
    // Logs are cleared after each engine so the reconnected and accepted counts start over for the
    // next.
    logs.clear();
  }
}

// Pings keep a quiet session through the tunnel, and a provider that falls
// silent there is found within the silence bound and replaced through the proxy.
TEST_F(LiveProxyTest, PingsAndTheSilenceBoundWorkThroughTheTunnel) {
  // A proxy without credentials; the ping and silence bounds match the direct test, now carried
  // over the tunnel.
  test::Tinyproxy proxy;
  env.set("https_proxy", proxy.url());
  auto timeouts = test::patientTimeouts();
  timeouts.ping = 100ms;
  timeouts.silence = 2000ms;
  timeouts.closeWait = 300ms;
  test::ProxiedRouteScope route(routesTo(server), timeouts);
  auto engine = makeEngine(EngineKind::deepgram, clock);
  engine->open(setupWithKey(), results.callback());
  ASSERT_TRUE(server.waitForUpgrades(1));
  // Six quiet seconds, three silence bounds, must pass without a loss while pings travel through
  // the tunnel.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(logs.count({"live socket lost"}), 0u);

  server.stopAnswering();
  std::vector<float> frame(512, 0.25f);
  engine->sendAudio(frame.data(), frame.size());
  const auto stoppedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.waitForUpgrades(2));
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, 10s);
  ASSERT_TRUE(eventually([&] { return logs.count({"live socket reconnected"}) == 1; }));
  // Two tunnels: the first connection and the one that replaced it after the silence.
  EXPECT_EQ(proxy.tunnels(), 2u);
  server.pushText(R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":"back"}]}})");
  ASSERT_TRUE(results.waitFor(1));
  engine->close();
}

// A proxy that wants credentials it was not given, refuses the tunnel, is
// down or never answers: open fails within the bounds and its text names the
// proxy and where it came from, never the password.
TEST_F(LiveProxyTest, AProxyThatDoesNotCarryTheSessionFailsOpenNamed) {
  // Five proxies that cannot carry the session: one needing credentials, one limited to a port the
  // fake does not use, one that refuses connections and one that never answers.
  test::Tinyproxy guarded({.user = "velquarin", .password = kProxyPassword});
  test::Tinyproxy refusing({.user = {}, .password = {}, .onlyPort = 1});
  test::DeadProxy down(test::DeadProxy::Kind::refusing);
  test::DeadProxy mute(test::DeadProxy::Kind::mute);
  const std::string downAddress = "127.0.0.1:" + std::to_string(down.port());
  const std::string muteAddress = "127.0.0.1:" + std::to_string(mute.port());
  // Each case gives the https_proxy value and the text the failure must start with, naming the
  // proxy address and the variable it came from.
  const struct {
    const char* name;
    std::string proxy;
    std::string text;
  } cases[] = {
      {"no credentials", guarded.url(),
       "Deepgram live: the proxy " + guarded.address() +
           " (from https_proxy) asks for a user name and password (HTTP 407)"},
      {"wrong password", "http://velquarin:wrong-" + std::string(kProxyPassword) + "@" + guarded.address(),
       "Deepgram live: the proxy " + guarded.address() +
           " (from https_proxy) asks for a user name and password (HTTP 401)"},
      {"refused", refusing.url(),
       "Deepgram live: the proxy " + refusing.address() + " (from https_proxy) refused the tunnel (HTTP 403)"},
      {"down", "http://velquarin:" + std::string(kProxyPassword) + "@" + downAddress,
       "Deepgram live: the proxy " + downAddress + " (from https_proxy) could not be reached"},
      {"silent", muteAddress, "Deepgram live: the proxy " + muteAddress + " (from https_proxy) did not answer"},
  };
  // Short timeouts keep the silent proxy's case within the 5 s bound checked for each case.
  test::ProxiedRouteScope route(routesTo(server), test::shortTimeouts());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("https_proxy", c.proxy);
    DeepgramLiveStt engine(clock);
    const auto start = std::chrono::steady_clock::now();
    const std::string failure = openFailure(engine);
    // The failure must start with the expected text and must not contain the password, even in the
    // cases where the URL carried it.
    EXPECT_EQ(failure.rfind(c.text, 0), 0u) << failure;
    EXPECT_EQ(failure.find(kProxyPassword), std::string::npos) << failure;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // No case reaches the fake server: every failure happens at the proxy.
  EXPECT_EQ(server.connectionsAccepted(), 0u);
}

}  // namespace
}  // namespace velquarin::stt
