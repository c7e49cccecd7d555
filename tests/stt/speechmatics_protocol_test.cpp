/*
 * Checks the Speechmatics URL, header, job-config and response-parsing helpers as pure functions
 * over EngineOptions and raw JSON text, with no network. Region choice comes from
 * options.endpoint, job configs are compared as exact serialized strings, and each parser is fed
 * well-formed, partial and malformed bodies to pin which inputs give empty results and which
 * throw.
 */
#include "stt/speechmatics_protocol.h"

#include <gtest/gtest.h>

namespace velquarin::stt {
namespace {

TEST(SpeechmaticsProtocol, RegionalHostsAndTheirChecks) {
  EngineOptions options;
  // An empty endpoint picks the default region, which is eu1 for batch hosts and eu2 for the
  // realtime host.
  options.endpoint.clear();
  EXPECT_EQ(speechmaticsJobsUrl(options), "https://eu1.asr.api.speechmatics.com/v2/jobs");
  EXPECT_EQ(speechmaticsDiscoveryUrl(options), "https://eu1.asr.api.speechmatics.com/v1/discovery/features");
  EXPECT_EQ(speechmaticsRealtimeUrl(options), "wss://eu2.rt.speechmatics.com/v2");
  options.endpoint = "us1";
  // The job id is percent-encoded as one path segment, so "/" becomes %2F and the space %20.
  EXPECT_EQ(speechmaticsJobUrl(options, "a/b c"), "https://us1.asr.api.speechmatics.com/v2/jobs/a%2Fb%20c");
  EXPECT_EQ(speechmaticsTranscriptUrl(options, "j1"),
            "https://us1.asr.api.speechmatics.com/v2/jobs/j1/transcript?format=txt");
  EXPECT_EQ(speechmaticsRealtimeUrl(options), "wss://us2.rt.speechmatics.com/v2");
  options.endpoint = "us2";
  EXPECT_EQ(speechmaticsRealtimeUrl(options), "wss://us2.rt.speechmatics.com/v2");
  // A value that is no known region sends the realtime URL to the default eu2 host, while the
  // batch URL builders throw.
  options.endpoint = "evil.example/x";
  EXPECT_EQ(speechmaticsRealtimeUrl(options), "wss://eu2.rt.speechmatics.com/v2");
  EXPECT_THROW(speechmaticsJobsUrl(options), std::runtime_error);
  EXPECT_THROW(speechmaticsDiscoveryUrl(options), std::runtime_error);
  EXPECT_EQ(speechmaticsAuthHeader("k"), "Authorization: Bearer k");
}

TEST(SpeechmaticsProtocol, JobConfigurationAndLiveRule) {
  struct Case {
    const char* model;
    const char* language;
    const char* prompt;
    const char* config;
    bool live;
  };
  // Keys come out in sorted order. An empty model or melia-1 forces language "multi", an empty
  // language becomes "en", and the prompt is split on commas and trimmed into additional_vocab
  // entries with inner quotes kept. Only the standard/pt case is expected to be live.
  const Case cases[] = {
      {"", "pt", "", R"({"transcription_config":{"language":"multi","model":"melia-1"},"type":"transcription"})",
       false},
      {"enhanced", "", "", R"({"transcription_config":{"language":"en","model":"enhanced"},"type":"transcription"})",
       false},
      {"standard", "pt", "Velquarin, \"Rotwick\"",
       R"({"transcription_config":{"additional_vocab":[{"content":"Velquarin"},{"content":"\"Rotwick\""}],"language":"pt","model":"standard"},"type":"transcription"})",
       true},
      {"melia-1", "pt", "", R"({"transcription_config":{"language":"multi","model":"melia-1"},"type":"transcription"})",
       false},
  };
  for (const Case& c : cases) {
    EngineOptions o;
    o.model = c.model;
    o.language = c.language;
    o.prompt = c.prompt;
    EXPECT_EQ(speechmaticsJobConfig(o), c.config);
    EXPECT_EQ(speechmaticsLiveSupported(o), c.live) << c.model << "/" << c.language;
  }
}

TEST(SpeechmaticsProtocol, StatusTranscriptAndDiscovery) {
  EXPECT_EQ(parseSpeechmaticsJobStatus(R"({"job":{"status":"done","id":"x"}})"), "done");
  // A job with no status gives an empty string, not an error.
  EXPECT_EQ(parseSpeechmaticsJobStatus(R"({"job":{}})"), "");
  // A body with no "job" object, whether an array or a bare number, fails with one fixed message.
  for (const char* bad : {R"({"jobs":[]})", "[]", "3"}) {
    try {
      parseSpeechmaticsJobStatus(bad);
      ADD_FAILURE() << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no job in the status response");
    }
  }
  EXPECT_ANY_THROW(parseSpeechmaticsJobStatus(R"({"job":"done"})"));
  EXPECT_ANY_THROW(parseSpeechmaticsJobStatus("<html>"));

  // Leading spaces and the trailing CRLF are trimmed. The language passed in is kept as given, and
  // confidence is fixed at 1.0.
  const ProviderTranscript t = plainTextResult("  ask not\r\n", "");
  EXPECT_EQ(t.text, "ask not");
  EXPECT_EQ(t.language, "");
  EXPECT_EQ(t.confidence, 1.0);

  // The result is sorted by code and the empty code is dropped. "xx", which has no
  // language_description, keeps an empty description, giving 3 entries.
  const auto languages = parseSpeechmaticsLanguages(
      R"({"metadata":{"language_pack_info":{"pt":{"language_description":"Portuguese"},"en":{"language_description":"English"},"":{},"xx":{}}}})");
  ASSERT_EQ(languages.size(), 3u);
  EXPECT_EQ(languages[0].code, "en");
  EXPECT_EQ(languages[0].description, "English");
  EXPECT_EQ(languages[1].code, "pt");
  EXPECT_EQ(languages[2].code, "xx");
  EXPECT_EQ(languages[2].description, "");
  EXPECT_TRUE(parseSpeechmaticsLanguages(R"({"other":1})").empty());
  // A pack list that is an array rather than an object yields nothing instead of throwing.
  EXPECT_TRUE(parseSpeechmaticsLanguages(R"({"metadata":{"language_pack_info":[]}})").empty());
  EXPECT_ANY_THROW(parseSpeechmaticsLanguages(R"({"metadata":{"language_pack_info":{"pt":"Portuguese"}}})"));
  EXPECT_THROW(parseSpeechmaticsLanguages("nope"), std::runtime_error);
}

}  // namespace
}  // namespace velquarin::stt
