// What the cloud engine tests share: a loopback HTTPS fake reached under
// every provider's real host name, a captured log, a clock that moves only
// when an engine sleeps, and an engine made and initialised in one step.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "stt/cloud_batch_engine.h"
#include "support/connect_override.h"
#include "support/fake_clock.h"
#include "support/fake_https_server.h"
#include "support/log_capture.h"

namespace velquarin::stt::testing {

inline constexpr const char* kTestKey = "sk-test-SECRET-4711";
inline constexpr const char* kAzureResource = "myspeech";

// The hosts the engines reach, Azure's and Speechmatics' for the settings the
// tests use.
inline std::vector<std::string> providerHosts() {
  return {"api.openai.com",
          "api.groq.com",
          "api.deepgram.com",
          "api.assemblyai.com",
          "speech.googleapis.com",
          std::string(kAzureResource) + ".cognitiveservices.azure.com",
          std::string(kAzureResource) + ".api.cognitive.microsoft.com",
          "eu1.asr.api.speechmatics.com",
          "us1.asr.api.speechmatics.com"};
}

// The options the tests start from: a key, the Azure resource, region eu1.
inline EngineOptions testOptions(EngineKind kind) {
  EngineOptions options;
  options.apiKey = kTestKey;
  if (kind == EngineKind::azure) options.endpoint = kAzureResource;
  if (kind == EngineKind::speechmatics) options.endpoint = "eu1";
  return options;
}

// The boundary a multipart request announced in its Content-Type; empty
// (and a test failure) when it is not multipart/form-data.
inline std::string multipartBoundary(const test::ReceivedRequest& request) {
  const std::string prefix = "multipart/form-data; boundary=";
  const std::string contentType = request.header("Content-Type");
  EXPECT_EQ(contentType.rfind(prefix, 0), 0u) << contentType;
  return contentType.rfind(prefix, 0) == 0 ? contentType.substr(prefix.size()) : std::string();
}

class CloudEngineTest : public ::testing::Test {
 protected:
  CloudEngineTest() {
    std::map<std::string, std::uint16_t> routes;
    for (const auto& host : providerHosts()) routes[host] = server.port();
    route = std::make_unique<test::ConnectOverrideScope>(routes);
  }

  // The engine of `kind`, initialised with `options`.
  std::unique_ptr<CloudStt> engine(EngineKind kind, const EngineOptions& options) {
    auto made = makeCloudStt(kind, fakeClock);
    EXPECT_NE(made, nullptr);
    EngineSetup setup;
    setup.options = options;
    made->init(setup);
    return made;
  }
  std::unique_ptr<CloudStt> engine(EngineKind kind) { return engine(kind, testOptions(kind)); }

  SttResult transcribe(CloudStt& stt, std::size_t count = 1600) {
    const std::vector<float> samples(count, 0.25f);
    return stt.transcribe(samples.data(), samples.size());
  }

  // No log line may carry the key, whatever happened.
  void TearDown() override {
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kTestKey), std::string::npos) << line;
  }

  test::FakeHttpsServer server;
  std::unique_ptr<test::ConnectOverrideScope> route;
  test::LogCapture log;
  // Starts at the steady clock's epoch and moves only by what the engine sleeps.
  test::FakeClock fakeClock;
};

}  // namespace velquarin::stt::testing
