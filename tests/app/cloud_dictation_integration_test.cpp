// The real program dictating through a cloud engine: velquarin runs in its
// own mount and network namespace where api.deepgram.com is this test's
// loopback fake (the test CA is the trusted bundle there), hears jfk.wav on
// a private PulseAudio microphone, and must type the fake's transcript into
// a real X window.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cloud_dictation_fixture.h"
#include "core/codecs.h"
#include "support/fake_https_server.h"
#include "support/secret_leaks.h"

namespace velquarin::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "dg-e2e-SECRET-0042";
constexpr const char* kTranscript = "And so my fellow Americans, ask not what your country can do for you.";

class CloudDictationIntegration : public test::CloudDictationFixture {
 protected:
  test::FakeHttpsServer provider;
};

TEST_F(CloudDictationIntegration, SpeechIsSentToTheProviderAndItsTranscriptTyped) {
  deepgram().apiKey = kKey;
  provider.reply(test::FakeReply::answer(200,
                                         std::string(R"({"results":{"channels":[{"alternatives":[{"transcript":")") +
                                             kTranscript + R"(","confidence":0.93}]}]}})",
                                         {{"Content-Type", "application/json"}}));
  ASSERT_NO_FATAL_FAILURE(start({"api.deepgram.com"}, provider.port()));
  EXPECT_NE(logText().find("Deepgram: initialized model=nova-3 language=en"), std::string::npos) << logText();

  ASSERT_NO_FATAL_FAILURE(playJfk());
  ASSERT_TRUE(waitFor([&] { return typed().find(kTranscript) != std::string::npos; }, 60s))
      << "typed: " << typed() << "\n"
      << logText();

  ASSERT_NO_FATAL_FAILURE(stop());

  // What reached the provider: the phrase as WAV, with the key, model and language.
  const auto requests = provider.requests();
  ASSERT_GE(requests.size(), 1u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Host"), "api.deepgram.com");
    EXPECT_EQ(request.target.rfind("/v1/listen?model=nova-3&language=en&", 0), 0u) << request.target;
    EXPECT_EQ(request.header("Authorization"), std::string("Token ") + kKey);
    EXPECT_EQ(request.header("Content-Type"), "audio/wav");
    EXPECT_EQ(request.body.rfind("RIFF", 0), 0u);
    EXPECT_GT(request.body.size(), 16000u);  // at least half a second of speech
  }
  EXPECT_GE(connectionsRelayed(), requests.size());

  const std::string log = logText();
  EXPECT_NE(log.find("Deepgram: transcribed chars="), std::string::npos) << log;
  EXPECT_EQ(log.find("ERR "), std::string::npos) << log;
  EXPECT_NE(log.find("velquarinApp: exited"), std::string::npos) << log;  // a clean end on SIGTERM
  EXPECT_EQ(log.find(kKey), std::string::npos);
  EXPECT_EQ(test::readAll(appData / "settings.txt").find(kKey), std::string::npos);
}

// A provider that refuses the key and echoes it back in the shapes providers
// use: the program logs the refusal (the lines standard error gets too) and
// no piece of the key.
TEST_F(CloudDictationIntegration, AKeyTheProviderEchoesInA401NeverReachesTheLog) {
  const std::string key = test::openAiStyleKey();
  deepgram().apiKey = key;
  std::string upper = key;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  const std::string body = std::string(R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials )") +
                           key.substr(0, 24) + "\u2026 (" + key.substr(0, 16) + "****" + key.substr(key.size() - 8) +
                           R"(","key":")" + key.substr(0, 90) + "\\n" + key.substr(90) + R"(","upper":")" + upper +
                           R"(","basic":")" + core::base64Encode("user:" + key) + R"("})";
  provider.reply(test::FakeReply::answer(401, body, {{"Content-Type", "application/json"}}));
  ASSERT_NO_FATAL_FAILURE(start({"api.deepgram.com"}, provider.port()));
  ASSERT_NO_FATAL_FAILURE(playJfk());
  ASSERT_TRUE(waitFor([&] { return logText().find("http=401") != std::string::npos; }, 60s)) << logText();
  ASSERT_NO_FATAL_FAILURE(stop());

  const std::string log = logText();
  EXPECT_NE(log.find("INVALID_AUTH"), std::string::npos) << log;
  EXPECT_EQ(test::firstLeak(log, key), "") << log;
  ASSERT_GE(provider.requests().size(), 1u);
  EXPECT_EQ(provider.requests()[0].header("Authorization"), "Token " + key) << "the provider got the key itself";
}

}  // namespace
}  // namespace velquarin::app
