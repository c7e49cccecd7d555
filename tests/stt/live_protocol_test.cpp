// The bytes the live engines send and how they read the providers' messages.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codecs.h"
#include "stt/assemblyai_live_protocol.h"
#include "stt/deepgram_live_protocol.h"
#include "stt/openai_live_protocol.h"
#include "stt/speechmatics_live_protocol.h"

namespace velquarin::stt {
namespace {

// Default options with only the language replaced, so an empty string exercises the
// automatic-language paths.
EngineOptions withLanguage(std::string language) {
  EngineOptions options;
  options.language = std::move(language);
  return options;
}

// --- Deepgram ---

TEST(DeepgramLiveProtocol, TheListenUrlAddsTheStreamFormatAndTheEndpointing) {
  // Every flag is spelled out even when false, in a fixed order, with the default language pt.
  const std::string query =
      "?model=nova-3&language=pt&smart_format=true&punctuate=true&numerals=false&profanity_filter=false"
      "&filler_words=false&dictation=false&measurements=false";
  const std::string format = "&encoding=linear16&sample_rate=16000&channels=1&interim_results=false";
  // The endpointing value goes last; a negative one such as -5 is clamped to 0.
  EXPECT_EQ(deepgramLiveUrl(EngineOptions{}, 400),
            "wss://api.deepgram.com/v1/listen" + query + format + "&endpointing=400");
  EXPECT_EQ(deepgramLiveUrl(EngineOptions{}, -5),
            "wss://api.deepgram.com/v1/listen" + query + format + "&endpointing=0");
}

TEST(DeepgramLiveProtocol, ASettingCannotAddAParameterToTheUrl) {
  EngineOptions options;
  options.model = "nova-3&redact=pii";
  options.language = "pt&x=1";
  const std::string url = deepgramLiveUrl(options, 400);
  // & and = inside a setting are percent-encoded, so pt&x=1 stays a single language value instead
  // of adding an x parameter.
  EXPECT_NE(url.find("?model=nova-3%26redact%3Dpii&language=pt%26x%3D1&"), std::string::npos) << url;
}

TEST(DeepgramLiveProtocol, ResultsMessagesAreRead) {
  // Start and duration are kept in seconds as sent, and the transcript comes from the first
  // alternative.
  const auto message = parseDeepgramLiveMessage(
      R"({"type":"Results","start":1.25,"duration":0.5,"is_final":true,"speech_final":true,"from_finalize":true,
          "channel":{"alternatives":[{"transcript":"olá mundo","confidence":0.9}]}})",
      "pt");
  EXPECT_EQ(message.type, "Results");
  EXPECT_EQ(message.transcript, "olá mundo");
  EXPECT_EQ(message.language, "pt");
  EXPECT_TRUE(message.isFinal);
  EXPECT_TRUE(message.speechFinal);
  EXPECT_TRUE(message.fromFinalize);
  EXPECT_DOUBLE_EQ(message.start, 1.25);
  EXPECT_DOUBLE_EQ(message.duration, 0.5);

  // When the alternative lists languages, the first one replaces the configured pt; absent
  // is_final and from_finalize read as false.
  const auto detected = parseDeepgramLiveMessage(
      R"({"type":"Results","channel":{"alternatives":[{"transcript":"hi","languages":["en","pt"]}]}})", "pt");
  EXPECT_EQ(detected.language, "en");
  EXPECT_FALSE(detected.isFinal);
  EXPECT_FALSE(detected.fromFinalize);

  // Only Results messages get the configured language; other types leave it empty.
  const auto metadata = parseDeepgramLiveMessage(R"({"type":"Metadata","request_id":"x"})", "pt");
  EXPECT_EQ(metadata.type, "Metadata");
  EXPECT_EQ(metadata.language, "");
}

TEST(DeepgramLiveProtocol, UnreadableMessagesThrow) {
  // Non-JSON, a channel without alternatives, an empty alternatives list, a non-boolean is_final
  // and a top-level array all throw.
  for (const char* text :
       {"not json", R"({"type":"Results","channel":{}})", R"({"type":"Results","channel":{"alternatives":[]}})",
        R"({"type":"Results","is_final":"yes","channel":{"alternatives":[{}]}})", "[1]"}) {
    EXPECT_THROW(parseDeepgramLiveMessage(text, "pt"), std::exception) << text;
  }
  // Text that is not JSON fails with a message starting with the malformed response prefix,
  // checked by rfind at position 0.
  try {
    parseDeepgramLiveMessage("not json", "pt");
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("malformed response: ", 0), 0u) << e.what();
  }
}

// --- AssemblyAI ---

TEST(AssemblyAiLiveProtocol, TheUrlCarriesTheWholeConfiguration) {
  const std::string base = "wss://streaming.assemblyai.com/v3/ws?sample_rate=16000&encoding=pcm_s16le";
  struct Case {
    const char* name;
    EngineOptions options;
    int endpointingMs;
    std::string query;
  };
  // An empty language swaps language_codes for language_detection=true.
  EngineOptions automatic = withLanguage("");
  automatic.formatText = false;
  automatic.model = "universal-streaming";
  EngineOptions vocabulary;
  // The prompt is split at commas, each term trimmed and empty ones dropped, then sent as a JSON
  // array percent-encoded byte by byte, so ã appears as %C3%A3.
  vocabulary.prompt = " Velquarin , ,São Paulo ";
  EngineOptions quoted;
  quoted.prompt = R"(say "hi")";
  // min_turn_silence is the endpointing raised to at least 50: 30 and 0 both become 50, while 400
  // stays 400.
  const std::vector<Case> cases = {
      {"defaults", EngineOptions{}, 400,
       "&speech_model=universal-3-5-pro&format_turns=true&min_turn_silence=400&language_codes=%5B%22pt%22%5D"},
      {"auto language, no formatting, short endpointing", automatic, 30,
       "&speech_model=universal-streaming&format_turns=false&min_turn_silence=50&language_detection=true"},
      {"vocabulary", vocabulary, 0,
       "&speech_model=universal-3-5-pro&format_turns=true&min_turn_silence=50&language_codes=%5B%22pt%22%5D"
       "&keyterms_prompt=%5B%22Velquarin%22%2C%22S%C3%A3o%20Paulo%22%5D"},
      // A quote stays inside its term instead of ending the array's string.
      {"quoted term", quoted, 400,
       "&speech_model=universal-3-5-pro&format_turns=true&min_turn_silence=400&language_codes=%5B%22pt%22%5D"
       "&keyterms_prompt=%5B%22say%20%5C%22hi%5C%22%22%5D"},
  };
  for (const auto& c : cases) EXPECT_EQ(assemblyAiLiveUrl(c.options, c.endpointingMs), base + c.query) << c.name;
}

TEST(AssemblyAiLiveProtocol, TurnsAreRead) {
  // startMs is the first word's start and endMs the last word's end, already in milliseconds: 1200
  // and 1900.
  const auto turn = parseAssemblyAiTurn(
      R"({"type":"Turn","transcript":"Hello there.","end_of_turn":true,"turn_is_formatted":true,
          "language_code":"en","words":[{"text":"Hello","start":1200,"end":1500},{"text":"there.","start":1520,"end":1900}]})",
      "pt");
  EXPECT_EQ(turn.type, "Turn");
  EXPECT_EQ(turn.transcript, "Hello there.");
  EXPECT_EQ(turn.language, "en");
  EXPECT_TRUE(turn.endOfTurn);
  EXPECT_TRUE(turn.turnIsFormatted);
  EXPECT_EQ(turn.startMs, 1200);
  EXPECT_EQ(turn.endMs, 1900);

  // With no words both times are 0, and with no language_code the configured language is used.
  const auto bare = parseAssemblyAiTurn(R"({"type":"Turn","transcript":"oi"})", "pt");
  EXPECT_EQ(bare.language, "pt");
  EXPECT_EQ(bare.startMs, 0);
  EXPECT_EQ(bare.endMs, 0);
  EXPECT_FALSE(bare.endOfTurn);

  // A message other than Turn keeps its type but its transcript is dropped.
  const auto begin = parseAssemblyAiTurn(R"({"type":"Begin","transcript":"ignored","id":"s"})", "pt");
  EXPECT_EQ(begin.type, "Begin");
  EXPECT_EQ(begin.transcript, "");

  // Truncated JSON, a non-boolean end_of_turn and a non-string transcript all throw.
  for (const char* text : {"{", R"({"type":"Turn","end_of_turn":"yes"})", R"({"type":"Turn","transcript":7})"}) {
    EXPECT_THROW(parseAssemblyAiTurn(text, "pt"), std::exception) << text;
  }
}

// --- Speechmatics ---

TEST(SpeechmaticsLiveProtocol, TheRealtimeRegionFollowsTheConfiguredOne) {
  struct Case {
    const char* endpoint;
    const char* url;
  };
  // us1 and us2 both map to the us2 realtime host and everything else to eu2, including an empty
  // or host-like value, so the endpoint setting can never choose the host itself.
  for (const Case& c :
       {Case{"us1", "wss://us2.rt.speechmatics.com/v2"}, Case{"us2", "wss://us2.rt.speechmatics.com/v2"},
        Case{"eu1", "wss://eu2.rt.speechmatics.com/v2"}, Case{"", "wss://eu2.rt.speechmatics.com/v2"},
        Case{"evil.example.com/x", "wss://eu2.rt.speechmatics.com/v2"}}) {
    EngineOptions options;
    options.endpoint = c.endpoint;
    EXPECT_EQ(speechmaticsRealtimeUrl(options), c.url) << c.endpoint;
  }
}

TEST(SpeechmaticsLiveProtocol, TheStartMessage) {
  EngineOptions options;
  options.model = "standard";
  // Keys come out alphabetically; an endpointing of 400 ms still gives max_delay 0.7.
  EXPECT_EQ(
      speechmaticsStartRecognition(options, 400),
      R"({"audio_format":{"encoding":"pcm_s16le","sample_rate":16000,"type":"raw"},"message":"StartRecognition",)"
      R"("transcription_config":{"enable_partials":false,"language":"pt","max_delay":0.7,"operating_point":"standard"}})");

  struct Case {
    const char* model;
    const char* language;
    int endpointingMs;
    const char* operatingPoint;
    const char* sentLanguage;
    double maxDelay;
  };
  // max_delay is the endpointing in seconds but never below 0.7 (700 gives 0.7, 1500 gives 1.5);
  // an empty or melia-1 model sends enhanced, an empty language sends en, and without a prompt no
  // additional_vocab key appears.
  for (const Case& c :
       {Case{"", "pt", 700, "enhanced", "pt", 0.7}, Case{"melia-1", "", 1500, "enhanced", "en", 1.5},
        Case{"enhanced", "de", 1000, "enhanced", "de", 1.0}, Case{"standard", "fr", 2500, "standard", "fr", 2.5}}) {
    EngineOptions o;
    o.model = c.model;
    o.language = c.language;
    const auto config = nlohmann::json::parse(speechmaticsStartRecognition(o, c.endpointingMs))["transcription_config"];
    EXPECT_EQ(config["operating_point"], c.operatingPoint) << c.model;
    EXPECT_EQ(config["language"], c.sentLanguage) << c.model;
    EXPECT_DOUBLE_EQ(config["max_delay"].get<double>(), c.maxDelay) << c.endpointingMs;
    EXPECT_FALSE(config.contains("additional_vocab"));
  }

  options.prompt = "Velquarin, São Paulo";
  // Prompt terms, split at commas and trimmed, become content entries in their original order.
  const auto config = nlohmann::json::parse(speechmaticsStartRecognition(options, 400))["transcription_config"];
  EXPECT_EQ(config["additional_vocab"].dump(), R"([{"content":"Velquarin"},{"content":"São Paulo"}])");
  // EndOfStream carries whatever sequence number it is given.
  EXPECT_EQ(speechmaticsEndOfStream(4), R"({"last_seq_no":4,"message":"EndOfStream"})");
}

TEST(SpeechmaticsLiveProtocol, LiveNeedsANamedLanguageAndAModelOtherThanMelia) {
  struct Case {
    const char* model;
    const char* language;
    bool supported;
  };
  // Only enhanced and standard are accepted, and only with a language; an empty language, melia-1
  // or an empty model are refused.
  for (const Case& c : {Case{"enhanced", "pt", true}, Case{"standard", "en", true}, Case{"enhanced", "", false},
                        Case{"melia-1", "pt", false}, Case{"", "pt", false}}) {
    EngineOptions options;
    options.model = c.model;
    options.language = c.language;
    EXPECT_EQ(speechmaticsLiveSupported(options), c.supported) << c.model << "/" << c.language;
  }
}

TEST(SpeechmaticsLiveProtocol, MessagesAreRead) {
  // AddTranscript is final, its transcript is trimmed of spaces and newlines, and seconds become
  // milliseconds: 1.5 gives 1500, 2.25 gives 2250.
  const auto transcript = parseSpeechmaticsLiveMessage(
      R"({"message":"AddTranscript","metadata":{"transcript":" olá mundo \n","start_time":1.5,"end_time":2.25}})");
  EXPECT_TRUE(transcript.isFinal);
  EXPECT_EQ(transcript.transcript, "olá mundo");
  EXPECT_EQ(transcript.startMs, 1500);
  EXPECT_EQ(transcript.endMs, 2250);

  const auto partial =
      parseSpeechmaticsLiveMessage(R"({"message":"AddPartialTranscript","metadata":{"transcript":"ol"}})");
  EXPECT_FALSE(partial.isFinal);
  EXPECT_EQ(partial.transcript, "ol");

  // An Error's reason falls back to its type when no reason is sent.
  EXPECT_EQ(parseSpeechmaticsLiveMessage(R"({"message":"Error","type":"not_authorised","reason":"bad key"})").reason,
            "bad key");
  EXPECT_EQ(parseSpeechmaticsLiveMessage(R"({"message":"Error","type":"invalid_model"})").reason, "invalid_model");
  // A transcript of only whitespace trims down to empty.
  EXPECT_EQ(parseSpeechmaticsLiveMessage(R"({"message":"AddTranscript","metadata":{"transcript":" \n "}})").transcript,
            "");
  EXPECT_EQ(parseSpeechmaticsLiveMessage(R"({"message":"RecognitionStarted","id":"x"})").message, "RecognitionStarted");

  // Not JSON, or not an object: nothing, and no exception.
  for (const char* text : {"garbage", "[1,2]", "\"AddTranscript\""}) {
    const auto empty = parseSpeechmaticsLiveMessage(text);
    EXPECT_EQ(empty.message, "") << text;
    EXPECT_FALSE(empty.isFinal) << text;
  }
  // An object with a wrong-typed field still throws, unlike text that is not an object at all.
  EXPECT_THROW(parseSpeechmaticsLiveMessage(R"({"message":"AddTranscript","metadata":{"transcript":5}})"),
               std::exception);
}

// --- all three providers that report times ---

TEST(LiveProtocolTimes, ATimeOutsideADayFailsTheMessage) {
  // The provider's own unit: AssemblyAI counts ms, Deepgram and Speechmatics seconds.
  const auto assemblyAi = [](const std::string& start, const std::string& end) {
    // Two words are sent so the start value is read from the first and the end value from the
    // second.
    return parseAssemblyAiTurn(R"({"type":"Turn","transcript":"x","words":[{"start":)" + start +
                                   R"(,"end":1},{"start":2,"end":)" + end + "}]}",
                               "pt");
  };
  const auto deepgram = [](const std::string& start, const std::string& duration) {
    return parseDeepgramLiveMessage(R"({"type":"Results","start":)" + start + R"(,"duration":)" + duration +
                                        R"(,"channel":{"alternatives":[{"transcript":"x"}]}})",
                                    "pt");
  };
  const auto speechmatics = [](const std::string& start, const std::string& end) {
    return parseSpeechmaticsLiveMessage(R"({"message":"AddTranscript","metadata":{"transcript":"x","start_time":)" +
                                        start + R"(,"end_time":)" + end + "}}");
  };
  // Each bad value in either place: past a day, negative, past any integer.
  for (const char* bad : {"1e10", "1e300", "86400.001", "-0.5", "-9223372036854775809", "18446744073709551616"}) {
    SCOPED_TRACE(bad);
    // AssemblyAI counts milliseconds, so 86400.001 s is sent as 86400001 ms, one past the day;
    // every other bad value is used unchanged.
    const std::string badMs = std::string(bad) == "86400.001" ? "86400001" : bad;
    EXPECT_THROW(assemblyAi(badMs, "5"), std::runtime_error);
    EXPECT_THROW(assemblyAi("0", badMs), std::runtime_error);
    EXPECT_THROW(deepgram(bad, "1"), std::runtime_error);
    EXPECT_THROW(deepgram("1", bad), std::runtime_error);
    EXPECT_THROW(speechmatics(bad, "1"), std::runtime_error);
    EXPECT_THROW(speechmatics("1", bad), std::runtime_error);
  }
  // The edges of the day are times like any other.
  EXPECT_EQ(assemblyAi("0", "86400000").endMs, 86400000);
  // A Deepgram start of exactly 86400 s with zero duration is still accepted.
  EXPECT_DOUBLE_EQ(deepgram("86400", "0").start, 86400.0);
  // Speechmatics' 86400 s converts to exactly 86400000 ms, the last allowed value.
  EXPECT_EQ(speechmatics("0", "86400").endMs, 86400000);
  EXPECT_EQ(speechmatics("1.5", "2.25").startMs, 1500);
}

// --- OpenAI ---

TEST(OpenAiLiveProtocol, TheUrlAndTheSessionConfiguration) {
  EXPECT_EQ(openAiRealtimeUrl(), "wss://api.openai.com/v1/realtime?intent=transcription");
  // An empty model sends gpt-transcribe and an empty language omits the key; turn_detection is
  // sent as explicit null and input is 24 kHz PCM.
  EXPECT_EQ(openAiSessionUpdate(withLanguage("")),
            R"({"session":{"audio":{"input":{"format":{"rate":24000,"type":"audio/pcm"},)"
            R"("transcription":{"model":"gpt-transcribe"},"turn_detection":null}},"type":"transcription"},)"
            R"("type":"session.update"})");
  EngineOptions options;
  options.model = "gpt-4o-transcribe";
  options.prompt = "Velquarin";
  const auto transcription =
      nlohmann::json::parse(openAiSessionUpdate(options))["session"]["audio"]["input"]["transcription"];
  // The default language pt is included alongside the chosen model and the prompt.
  EXPECT_EQ(transcription.dump(), R"({"language":"pt","model":"gpt-4o-transcribe","prompt":"Velquarin"})");
}

TEST(OpenAiLiveProtocol, ASpanGoesAsHalfSecondSlicesOf24kHzPcmThenACommit) {
  // One second of a 16 kHz sine at amplitude 0.5, which stays well inside the PCM range.
  std::vector<float> second(16000);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<float>(std::sin(i * 0.05) * 0.5);
  const auto messages = openAiSpanMessages(second);
  ASSERT_EQ(messages.size(), 3u);
  const auto resampled = core::resampleLinear(second.data(), second.size(), 16000, 24000);
  // 23999 samples at two bytes each make 47998 bytes of PCM to send.
  ASSERT_EQ(resampled.size(), 23999u);
  const std::string pcm = core::floatToPcm16(resampled.data(), resampled.size());
  std::string sent;
  for (int i = 0; i < 2; ++i) {
    const auto message = nlohmann::json::parse(messages[i]);
    EXPECT_EQ(messages[i].rfind(R"({"type":"input_audio_buffer.append","audio":")", 0), 0u);
    const auto bytes = core::base64Decode(message["audio"].get<std::string>());
    ASSERT_TRUE(bytes.has_value());
    // The first slice is 24000 bytes, 12000 samples or half a second at 24 kHz; the second holds
    // the remaining 23998.
    EXPECT_EQ(bytes->size(), i == 0 ? 24000u : 23998u);
    sent += *bytes;
  }
  // Joined again, the slices equal the whole PCM, so slicing neither loses nor reorders bytes.
  EXPECT_EQ(sent, pcm);
  EXPECT_EQ(messages[2], R"({"type":"input_audio_buffer.commit"})");

  // An empty span still sends the commit, and nothing before it.
  EXPECT_EQ(openAiSpanMessages({}), (std::vector<std::string>{R"({"type":"input_audio_buffer.commit"})"}));
}

TEST(OpenAiLiveProtocol, EventsAreRead) {
  // A delta event exposes its text as delta.
  EXPECT_EQ(parseOpenAiLiveEvent(R"({"type":"conversation.item.input_audio_transcription.delta","delta":"ab"})").delta,
            "ab");
  const auto completed = parseOpenAiLiveEvent(
      R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"olá","languages":[{"code":"pt"}]})");
  EXPECT_EQ(completed.transcript, "olá");
  EXPECT_EQ(completed.language, "pt");
  // An empty languages list leaves the language empty.
  EXPECT_EQ(parseOpenAiLiveEvent(R"({"type":"conversation.item.input_audio_transcription.completed","languages":[]})")
                .language,
            "");
  EXPECT_EQ(parseOpenAiLiveEvent(R"({"type":"error","error":{"message":"bad audio"}})").errorMessage, "bad audio");
  // An error without a message gives an empty errorMessage instead of throwing.
  EXPECT_EQ(parseOpenAiLiveEvent(R"({"type":"error"})").errorMessage, "");
  // Text that is not JSON throws runtime_error, and a non-string type throws too.
  EXPECT_THROW(parseOpenAiLiveEvent("{oops"), std::runtime_error);
  EXPECT_THROW(parseOpenAiLiveEvent(R"({"type":3})"), std::exception);
}

}  // namespace
}  // namespace velquarin::stt
