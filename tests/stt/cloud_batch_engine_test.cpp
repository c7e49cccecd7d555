// The frame every cloud engine shares, checked on all seven through the
// loopback fake: init checks, the failure shapes of the first request, and
// abort.
#include "stt/cloud_batch_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "cloud_engine_fixture.h"
#include "core/codecs.h"
#include "core/transport_testing.h"
#include "stt/stt_engine.h"
#include "support/scoped_env.h"
#include "support/secret_leaks.h"
#include "support/tinyproxy.h"

namespace velquarin::stt {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using testing::CloudEngineTest;
using testing::kTestKey;
using testing::testOptions;

struct Provider {
  EngineKind kind;
  const char* name;
  const char* sendFailure;   // logged when the first request fails or is refused
  const char* parseFailure;  // logged when the first answer cannot be read
};

const Provider kProviders[] = {
    {EngineKind::openAi, "OpenAI", "transcription failed", "response parse failed"},
    {EngineKind::groq, "Groq", "transcription failed", "response parse failed"},
    {EngineKind::deepgram, "Deepgram", "transcription failed", "response parse failed"},
    {EngineKind::assemblyAi, "AssemblyAI", "upload failed", "request failed"},
    {EngineKind::google, "Google STT", "transcription failed", "response parse failed"},
    {EngineKind::azure, "Azure AI Speech", "transcription failed", "response parse failed"},
    {EngineKind::speechmatics, "Speechmatics", "job create failed", "job create parse failed"},
};

std::string initError(CloudStt& engine, const EngineOptions& options) {
  EngineSetup setup;
  setup.options = options;
  try {
    engine.init(setup);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

// Which setting init refused, and whether it was empty; nullopt when init
// succeeded or failed otherwise.
std::optional<std::pair<EngineSettingError::Setting, bool>> refusedSetting(CloudStt& engine,
                                                                           const EngineOptions& options) {
  EngineSetup setup;
  setup.options = options;
  try {
    engine.init(setup);
  } catch (const EngineSettingError& e) {
    return std::pair{e.setting(), e.missing()};
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

using CloudEngineFrame = CloudEngineTest;

TEST_F(CloudEngineFrame, MakesEveryCloudKindAndNothingForTheLocalOnes) {
  for (const Provider& p : kProviders) {
    auto engine = makeCloudStt(p.kind);
    ASSERT_NE(engine, nullptr) << p.name;
    EXPECT_STREQ(engine->providerName(), p.name);
    EXPECT_EQ(engine->needsEndpoint(), p.kind == EngineKind::azure || p.kind == EngineKind::speechmatics);
    EXPECT_FALSE(engine->usesGpu());
    EXPECT_NE(dynamic_cast<CloudStt*>(makeStt(p.kind).get()), nullptr) << p.name;
  }
  for (int local : {0, 1, 9, -1}) EXPECT_EQ(makeCloudStt(static_cast<EngineKind>(local)), nullptr);
}

TEST_F(CloudEngineFrame, InitRefusesAMissingKeyFirstThenAMissingOrUnusableEndpoint) {
  for (const Provider& p : kProviders) {
    SCOPED_TRACE(p.name);
    auto engine = makeCloudStt(p.kind);
    EngineOptions none;
    none.endpoint.clear();
    EXPECT_EQ(initError(*engine, none), std::string(p.name) + ": no API key \u2014 set it in the engine dialog");
    EXPECT_EQ(refusedSetting(*engine, none), std::pair(EngineSettingError::Setting::apiKey, true));
    EngineOptions keyOnly;
    keyOnly.apiKey = kTestKey;
    keyOnly.endpoint.clear();
    EXPECT_EQ(initError(*engine, keyOnly),
              engine->needsEndpoint()
                  ? std::string(p.name) + ": no endpoint \u2014 the key does not say where to send the audio"
                  : std::string());
    EXPECT_EQ(
        refusedSetting(*engine, keyOnly),
        engine->needsEndpoint() ? std::optional(std::pair(EngineSettingError::Setting::endpoint, true)) : std::nullopt);
    EXPECT_EQ(initError(*engine, testOptions(p.kind)), "");
  }

  // A resource name or region becomes the first label of the host that gets
  // the key: anything but one DNS label is refused, naming the setting only.
  const std::string badLabels[] = {"my.speech", "https://myspeech.cognitiveservices.azure.com",
                                   "-a",        "a-",
                                   "eu1 ",      "evil.example/x",
                                   "a_b",       "x@evil.example",
                                   "a:8443",    std::string(64, 'a')};
  for (auto [kind, setting] :
       {std::pair{EngineKind::azure, "the Azure resource name (azure.endpoint)"},
        std::pair{EngineKind::speechmatics, "the Speechmatics region (speechmatics.endpoint)"}}) {
    for (const std::string& bad : badLabels) {
      SCOPED_TRACE(bad);
      auto engine = makeCloudStt(kind);
      EngineOptions options = testOptions(kind);
      options.endpoint = bad;
      const std::string error = initError(*engine, options);
      EXPECT_NE(error.find(setting), std::string::npos) << error;
      EXPECT_EQ(error.find(bad), std::string::npos) << error;
      EXPECT_EQ(refusedSetting(*engine, options), std::pair(EngineSettingError::Setting::endpoint, false));
      EXPECT_EQ(transcribe(*engine).text, "");
    }
    EngineOptions longest = testOptions(kind);
    longest.endpoint = "a1-" + std::string(60, 'b');
    EXPECT_EQ(initError(*makeCloudStt(kind), longest), "");
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(CloudEngineFrame, InitLogsModelAndLanguageAndDescribeNamesTheModelOnlyWhenSet) {
  auto engine = makeCloudStt(EngineKind::deepgram);
  EXPECT_EQ(engine->describe(), "Deepgram");
  EngineOptions options = testOptions(EngineKind::deepgram);
  options.language.clear();
  initError(*engine, options);
  EXPECT_EQ(log.count({"LOG ", "Deepgram: initialized model= language=auto"}), 1u);
  EXPECT_EQ(engine->describe(), "Deepgram");
  options.model = "nova-3";
  options.language = "pt";
  initError(*engine, options);
  EXPECT_EQ(log.count({"Deepgram: initialized model=nova-3 language=pt"}), 1u);
  EXPECT_EQ(engine->describe(), "Deepgram (nova-3)");
}

TEST_F(CloudEngineFrame, AnEmptyPhraseOrAnEngineNotInitialisedSendsAndLogsNothing) {
  for (const Provider& p : kProviders) {
    auto ready = engine(p.kind);
    log.clear();
    const SttResult empty = ready->transcribe(nullptr, 0);
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.confidence, 1.0);
    const std::vector<float> one(1, 0.f);
    EXPECT_EQ(ready->transcribe(one.data(), 0).text, "");
    auto fresh = makeCloudStt(p.kind);
    EXPECT_EQ(fresh->transcribe(one.data(), one.size()).text, "");
    EXPECT_TRUE(log.lines().empty()) << p.name;
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(CloudEngineFrame, EveryFailureOfTheFirstRequestIsLoggedAndGivesTheEmptyResult) {
  struct Shape {
    const char* what;
    FakeReply reply;
    bool parse;                       // logged as the parse failure, not the send failure
    std::vector<std::string> pieces;  // in the ERR line besides the message
  };
  const std::vector<Shape> shapes = {
      {"401 with a JSON body",
       FakeReply::answer(401, R"({"error":"bad key"})"),
       false,
       {"http=401", R"(body={"error":"bad key"})"}},
      {"429", FakeReply::answer(429, "slow down"), false, {"http=429", "body=slow down"}},
      {"503", FakeReply::answer(503, "busy"), false, {"http=503", "body=busy"}},
      {"dropped connection", FakeReply::drop(), false, {"msg="}},
      {"not JSON", FakeReply::answer(200, "<html>oops</html>"), true, {"msg=malformed response: "}},
      {"JSON of the wrong type", FakeReply::answer(200, "[1,2]"), true, {"msg="}},
  };
  for (const Provider& p : kProviders) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(p.name) + ": " + shape.what);
      server.reply(shape.reply);
      auto stt = engine(p.kind);
      log.clear();
      const SttResult result = transcribe(*stt);
      EXPECT_EQ(result.text, "");
      EXPECT_EQ(result.confidence, 1.0);
      const auto errors = log.matching({"ERR "});
      ASSERT_EQ(errors.size(), 1u) << (log.lines().empty() ? "" : log.lines().back());
      EXPECT_NE(errors[0].find(std::string(p.name) + ": " + (shape.parse ? p.parseFailure : p.sendFailure)),
                std::string::npos)
          << errors[0];
      for (const auto& piece : shape.pieces) EXPECT_NE(errors[0].find(piece), std::string::npos) << errors[0];
    }
  }
}

// A request that the proxy refuses says which proxy, and where it came from.
TEST_F(CloudEngineFrame, ARequestThatFailsAtTheProxyNamesTheProxy) {
  if (auto reason = test::Tinyproxy::unavailableReason()) GTEST_SKIP() << *reason;
  test::Tinyproxy refusing({.user = {}, .password = {}, .onlyPort = 1});
  test::ScopedEnv env;
  for (const char* name : {"HTTPS_PROXY", "no_proxy", "NO_PROXY"}) env.unset(name);
  env.set("https_proxy", refusing.url());
  std::map<std::string, std::uint16_t> hosts;
  for (const auto& host : testing::providerHosts()) hosts[host] = server.port();
  test::ProxiedRouteScope route(hosts, test::patientTimeouts());
  auto stt = engine(EngineKind::deepgram);
  log.clear();
  EXPECT_EQ(transcribe(*stt).text, "");
  const std::string named = "msg=the proxy " + refusing.address() + " (from https_proxy) refused the tunnel (HTTP 403)";
  EXPECT_EQ(log.count({"ERR ", "Deepgram: transcription failed", named}), 1u) << log.lines().back();
  EXPECT_EQ(server.requests().size(), 0u);
}

// The application repeats its abort every 10 ms until the transcriber has
// left (each call clears the flag when it starts). Against an answer that
// never comes, every engine must then return at once.
TEST_F(CloudEngineFrame, AnAbortDuringASlowRequestReturnsAtOnce) {
  server.reply(FakeReply::hold());
  for (const Provider& p : kProviders) {
    SCOPED_TRACE(p.name);
    auto stt = engine(p.kind);
    const std::size_t before = server.requests().size();
    auto call = std::async(std::launch::async, [&] { return transcribe(*stt); });
    ASSERT_TRUE(server.waitForRequests(before + 1));
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(call.wait_for(0ms), std::future_status::timeout);
    const auto abortedAt = std::chrono::steady_clock::now();
    while (call.wait_for(10ms) != std::future_status::ready) stt->abort();
    // Seconds at most on a loaded machine, where the held answer would wait
    // out the 30 s stall bound.
    EXPECT_LT(std::chrono::steady_clock::now() - abortedAt, 5s);
    EXPECT_EQ(call.get().text, "");
    EXPECT_EQ(server.requests().size(), before + 1);
  }
}

// A provider that sends a byte now and then never trips the stall bound; the
// request deadline ends the phrase, and the log line says it was that bound.
TEST_F(CloudEngineFrame, AnAnswerThatDripsEndsAtTheRequestDeadlineAndTheLogSaysSo) {
  core::TransportTimeouts timeouts;
  timeouts.answerDeadline = 500ms;
  std::map<std::string, std::uint16_t> routes;
  for (const auto& host : testing::providerHosts()) routes[host] = server.port();
  route.reset();
  route = std::make_unique<test::ConnectOverrideScope>(routes, timeouts);
  server.reply(FakeReply::drip(200, std::string(600, ' '), 100ms));  // a minute of drip
  for (const Provider& p : kProviders) {
    SCOPED_TRACE(p.name);
    auto stt = engine(p.kind);
    log.clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(transcribe(*stt).text, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    const auto errors = log.matching({"ERR "});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(std::string(p.name) + ": " + p.sendFailure +
                             " msg=timed out: no whole answer within the request deadline of "),
              std::string::npos)
        << errors[0];
  }
}

TEST_F(CloudEngineFrame, AnAbortBetweenCallsDoesNotCancelTheNextOne) {
  server.reply(FakeReply::answer(200, R"({"text":"hello"})"));
  auto stt = engine(EngineKind::openAi);
  stt->abort();
  EXPECT_EQ(transcribe(*stt).text, "hello");
}

// A provider's 401 that repeats the key, as typed and as URL-encoded, on
// every engine: the log line keeps the answer and loses the key.
TEST_F(CloudEngineFrame, AKeyTheProviderRepeatsNeverReachesTheLog) {
  const std::string key = "sk/SECRET+4711=";
  const std::string encoded = "sk%2FSECRET%2B4711%3D";
  server.reply(FakeReply::answer(
      401, R"({"error":"Incorrect API key provided: )" + key + R"(","request":"/v1/x?key=)" + encoded + R"("})"));
  for (const Provider& p : kProviders) {
    SCOPED_TRACE(p.name);
    EngineOptions options = testOptions(p.kind);
    options.apiKey = key;
    auto stt = engine(p.kind, options);
    log.clear();
    EXPECT_EQ(transcribe(*stt).text, "");
    const auto errors = log.matching({"ERR ", "http=401"});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Incorrect API key provided: ***"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("?key=***"), std::string::npos) << errors[0];
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
}

// The same on every engine for the other spellings of the key: JSON-escaped
// and URL-encoded in lower-case hex, and an answer cut inside the key, which
// the parse error quotes up to its cut end.
TEST_F(CloudEngineFrame, AKeyEscapedEncodedOrCutInTheAnswerNeverReachesTheLog) {
  const std::string key = "sk/SECRET+4711=";
  struct Shape {
    const char* what;
    FakeReply reply;
    const char* kept;  // what of the answer the ERR line still shows
  };
  const Shape shapes[] = {
      {"escaped and lower-case hex",
       FakeReply::answer(401,
                         R"({"error":"Incorrect API key provided: sk\/SECRET+4711=","p":"key=sk%2fSECRET%2b4711%3d"})"),
       R"(provided: ***","p":"key=***"})"},
      {"cut inside the key", FakeReply::answer(200, R"({"text":"sk\/SECRET+47)"), "'\"***'"},
  };
  for (const Provider& p : kProviders) {
    for (const Shape& shape : shapes) {
      SCOPED_TRACE(std::string(p.name) + ": " + shape.what);
      server.reply(shape.reply);
      EngineOptions options = testOptions(p.kind);
      options.apiKey = key;
      auto stt = engine(p.kind, options);
      log.clear();
      EXPECT_EQ(transcribe(*stt).text, "");
      const auto errors = log.matching({"ERR "});
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(shape.kept), std::string::npos) << errors[0];
      for (const auto& line : log.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    }
  }
}

// An OpenAI-style key that a provider's 401 echoes in the shapes providers
// use: no piece of it reaches any log line, and the answer around it does.
TEST_F(CloudEngineFrame, AnOpenAiStyleKeyEchoedInAnyShapeNeverReachesTheLog) {
  const std::string key = test::openAiStyleKey();
  std::string upper = key;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  const std::string shapes[] = {
      "Incorrect API key provided: " + key.substr(0, 24) + "...",
      "Incorrect API key provided: " + key.substr(0, 24) + "\u2026",
      "You provided " + key.substr(0, 16) + "****" + key.substr(key.size() - 8),
      "key " + key.substr(0, 70) + "\\n" + key.substr(70),
      "KEY " + upper + " IS INVALID",
      "credentials " + core::base64Encode(key),
      "Authorization: Basic " + core::base64Encode("user:" + key),
  };
  EngineOptions options = testOptions(EngineKind::openAi);
  options.apiKey = key;
  auto stt = engine(EngineKind::openAi, options);
  for (const std::string& shape : shapes) {
    SCOPED_TRACE(shape);
    server.reply(FakeReply::answer(401, R"({"error":{"message":")" + shape + R"(","code":"invalid_api_key"}})"));
    log.clear();
    EXPECT_EQ(transcribe(*stt).text, "");
    const auto errors = log.matching({"ERR ", "http=401", "invalid_api_key"});
    ASSERT_EQ(errors.size(), 1u);
    for (const auto& line : log.lines()) EXPECT_EQ(test::firstLeak(line, key), "") << line;
  }
}

// What a parser says about an answer that stops where `answer` does.
std::string parseErrorOf(const std::string& answer) {
  try {
    parseProviderJson(answer);
  } catch (const std::exception& e) {
    return e.what();
  }
  ADD_FAILURE() << "parsed: " << answer;
  return {};
}

TEST(ProviderProtocol, WithoutKeyReplacesEveryFormOfTheKey) {
  struct Case {
    std::string text;
    std::string key;
    std::string logged;
  };
  const std::string key = "sk/Ab+cd\"e=0123456789";
  const std::vector<Case> cases = {
      {"key k+1/2 and k%2B1%2F2 and k+1/2", "k+1/2", "key *** and *** and ***"},
      {"no key here", "abc", "no key here"},
      {"an empty key changes nothing", "", "an empty key changes nothing"},
      {"aaaa", "aa", "******"},
      // A key the mask itself holds is replaced once, not for ever.
      {"x*y", "*", "x***y"},
      {"**", "**", "***"},
      // Each way an answer can spell it, and a mix of them.
      {"as typed: " + key + ".", key, "as typed: ***."},
      {R"(json: "sk\/Ab+cd\"e=0123456789")", key, R"(json: "***")"},
      {R"(json \u: sk\u002fAb\u002Bcd\u0022e\u003d0123456789)", key, R"(json \u: ***)"},
      {"upper hex: sk%2FAb%2Bcd%22e%3D0123456789&", key, "upper hex: ***&"},
      {"lower hex: sk%2fAb%2bcd%22e%3d0123456789&", key, "lower hex: ***&"},
      {R"(mixed: sk\/Ab%2bcd\"e%3D0123456789)", key, "mixed: ***"},
      {"form: my+key+is+long", "my key is long", "form: ***"},
      // A quoted tail cut inside the key: 8 characters are too many to keep.
      {"last read: 'sk/Ab+cd'", key, "last read: '***'"},
      {"cut: sk/Ab+cd\"e=01", key, "cut: ***"},
      {R"(cut in an escape: "sk\/Ab+cd\)", key, R"(cut in an escape: "***)"},
      {"cut in hex: sk%2fAb%2Bcd%2", key, "cut in hex: ***"},
      {"seven: 'sk/Ab+c'", key, "seven: 'sk/Ab+c'"},
      {"not a tail: sk/Ab+cd and on", key, "not a tail: *** and on"},
      {"short key, cut: 'abc'", "abcd", "short key, cut: 'abc'"},
      {parseErrorOf(R"({"error":"bad key sk\/Ab+cd\"e=01)"), key, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string logged = withoutKey(c.text, c.key);
    if (!c.logged.empty() || c.text.empty()) {
      EXPECT_EQ(logged, c.logged);
    } else {
      // The parser's own words around the tail it quotes.
      EXPECT_NE(logged.find("malformed response: "), std::string::npos) << logged;
      EXPECT_TRUE(logged.ends_with("last read: '\"bad key ***'")) << logged;
    }
  }
}

TEST(ProviderProtocol, LocalesJsonAndHostLabels) {
  EXPECT_EQ(providerLocale("pt"), "pt-PT");
  EXPECT_EQ(providerLocale("en"), "en-US");
  EXPECT_EQ(providerLocale("it"), "it-IT");
  for (const char* unchanged : {"PT", "pt-BR", "", "ja"}) EXPECT_EQ(providerLocale(unchanged), unchanged);

  try {
    parseProviderJson("{\"a\":");
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("malformed response: ", 0), 0u);
  }
  EXPECT_THROW(parseProviderJson("{/*c*/}"), std::runtime_error);
  EXPECT_EQ(parseProviderJson(R"({"b":1,"a":[true]})").dump(), R"({"a":[true],"b":1})");

  EXPECT_EQ(vocabularyTerms(" a , ,b\tc ,").dump(), R"(["a","b\tc"])");
  EXPECT_EQ(compactJson(nlohmann::json("x\xff")), "\"x\xEF\xBF\xBD\"");
  EXPECT_EQ(hostWithLabel("eu1", ".asr.api.speechmatics.com", "r"), "eu1.asr.api.speechmatics.com");
}

}  // namespace
}  // namespace velquarin::stt
