// The whisper.cpp engine's pure rules: decode settings, segment joining and
// repeat removal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stt/whisper_cpp_rules.h"

namespace velquarin::stt {
namespace {

bool fakeAbort(void*) { return false; }

TEST(WhisperCppRulesTest, EncoderContextFollowsThePhraseLength) {
  struct Case {
    std::size_t samples;
    int expected;
  };
  const std::vector<Case> cases = {
      {0, 256},           {16000, 256},              // 1 s: 100 positions, raised to the floor
      {16000 * 20, 1050}, {16000 * 40, 1500},        // capped at the model's 30 s window
      {16000 * 4, 256},   {16000 * 4 + 15999, 299},  // 4999 ms: 249 + 50
      {16000 * 5, 300},   {16000 * 5 + 15, 300},     // 5000 ms, then 5000.9 ms: both integer 5000
      {16000 * 29, 1500}, {16000 * 28, 1450},
  };
  for (const Case& c : cases) EXPECT_EQ(whisperAudioContext(c.samples), c.expected) << c.samples;
}

TEST(WhisperCppRulesTest, LargeModelsAreKnownByTheirFileName) {
  EXPECT_TRUE(isLargeModelFile("/models/ggml-large-v3-turbo.bin"));
  EXPECT_TRUE(isLargeModelFile("ggml-LARGE-v2.bin"));
  EXPECT_FALSE(isLargeModelFile("/models/ggml-medium-q5_0.bin"));
  EXPECT_FALSE(isLargeModelFile("/large/ggml-small.bin"));  // the folder does not count
  EXPECT_FALSE(isLargeModelFile(""));
}

TEST(WhisperCppRulesTest, SmallModelsDecodeGreedilyWithOneCandidate) {
  EngineOptions options;
  options.language = "pt";
  options.prompt = "Velquarin, Anselm";
  int marker = 0;
  const whisper_full_params p = whisperTranscribeParams(false, 16000 * 20, options, fakeAbort, &marker);
  const whisper_full_params defaults = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);

  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(p.greedy.best_of, 1);
  EXPECT_EQ(p.beam_search.beam_size, defaults.beam_search.beam_size);
  EXPECT_EQ(p.audio_ctx, 1050);
  EXPECT_EQ(p.temperature, 0.0f);
  EXPECT_FLOAT_EQ(p.temperature_inc, 0.2f);
  EXPECT_FALSE(p.print_progress);
  EXPECT_FALSE(p.print_realtime);
  EXPECT_FALSE(p.print_timestamps);
  EXPECT_FALSE(p.no_timestamps);
  EXPECT_TRUE(p.single_segment);
  EXPECT_TRUE(p.suppress_blank);
  EXPECT_TRUE(p.suppress_nst);
  EXPECT_STREQ(p.language, "pt");
  EXPECT_EQ(p.language, options.language.c_str());  // no copy to dangle
  EXPECT_STREQ(p.initial_prompt, "Velquarin, Anselm");
  EXPECT_EQ(p.abort_callback, &fakeAbort);
  EXPECT_EQ(p.abort_callback_user_data, &marker);

  // Everything else stays at the library's defaults.
  EXPECT_EQ(p.n_threads, defaults.n_threads);
  EXPECT_EQ(p.no_context, defaults.no_context);
  EXPECT_EQ(p.translate, defaults.translate);
  EXPECT_EQ(p.max_tokens, defaults.max_tokens);
  EXPECT_EQ(p.entropy_thold, defaults.entropy_thold);
  EXPECT_EQ(p.logprob_thold, defaults.logprob_thold);
  EXPECT_EQ(p.no_speech_thold, defaults.no_speech_thold);
  EXPECT_EQ(p.length_penalty, defaults.length_penalty);
  EXPECT_EQ(p.max_initial_ts, defaults.max_initial_ts);
  EXPECT_EQ(p.detect_language, defaults.detect_language);
  EXPECT_EQ(p.prompt_tokens, nullptr);
  EXPECT_EQ(p.new_segment_callback, nullptr);
  EXPECT_EQ(p.encoder_begin_callback, nullptr);
  EXPECT_EQ(p.logits_filter_callback, nullptr);
}

TEST(WhisperCppRulesTest, LargeModelsUseBeamSearchOfFive) {
  const EngineOptions options;
  const whisper_full_params p = whisperTranscribeParams(true, 16000, options, fakeAbort, nullptr);
  const whisper_full_params defaults = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_BEAM_SEARCH);
  EXPECT_EQ(p.beam_search.beam_size, 5);
  EXPECT_EQ(p.beam_search.patience, defaults.beam_search.patience);
  EXPECT_EQ(p.greedy.best_of, defaults.greedy.best_of);
  EXPECT_EQ(p.audio_ctx, 256);
  EXPECT_TRUE(p.single_segment);
  EXPECT_TRUE(p.suppress_nst);
}

TEST(WhisperCppRulesTest, EmptyLanguageDetectsAndEmptyPromptSendsNone) {
  EngineOptions options;
  options.language = "";
  options.prompt = "";
  const whisper_full_params p = whisperTranscribeParams(false, 16000, options, fakeAbort, nullptr);
  EXPECT_EQ(p.language, nullptr);
  EXPECT_EQ(p.initial_prompt, nullptr);
  EXPECT_EQ(whisperWarmupParams(options).language, nullptr);
}

TEST(WhisperCppRulesTest, WarmupDecodesOneQuietSegmentWithoutTimestamps) {
  EngineOptions options;
  options.language = "de";
  options.prompt = "not used for the warm-up";
  const whisper_full_params p = whisperWarmupParams(options);
  const whisper_full_params defaults = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(p.greedy.best_of, defaults.greedy.best_of);
  EXPECT_FALSE(p.print_progress || p.print_realtime || p.print_timestamps);
  EXPECT_TRUE(p.no_timestamps);
  EXPECT_TRUE(p.single_segment);
  EXPECT_STREQ(p.language, "de");
  EXPECT_EQ(p.initial_prompt, nullptr);
  // Sized like a phrase of that length, not the 30 s window, and short.
  EXPECT_EQ(p.audio_ctx, whisperAudioContext(kWhisperWarmupSamples));
  EXPECT_GT(p.max_tokens, 0);
  EXPECT_EQ(p.temperature_inc, 0.0f);
  EXPECT_EQ(p.suppress_nst, defaults.suppress_nst);
  EXPECT_EQ(p.abort_callback, nullptr);
}

TEST(WhisperCppRulesTest, SegmentsJoinBackToBackWithADurationWeightedLogProb) {
  struct Case {
    const char* name;
    std::vector<DecodedSegment> segments;
    std::string text;
    float logProb;
  };
  const std::vector<Case> cases = {
      {"none", {}, "", -10.0f},
      {"one", {{" Hello", 0, 200, {-0.5f, -1.5f}}}, " Hello", -1.0f},
      {"weighted by length",
       {{" a", 0, 100, {-1.0f}}, {" b", 100, 400, {-2.0f, -2.0f}}},
       " a b",
       (-1.0f * 1.0f + -2.0f * 3.0f) / 4.0f},
      {"a segment without tokens counts as 0", {{" x", 0, 100, {}}, {" y", 100, 200, {-2.0f}}}, " x y", -1.0f},
      {"null text is skipped", {{nullptr, 0, 100, {-3.0f}}, {" ok", 100, 200, {-1.0f}}}, " ok", -2.0f},
      {"zero duration", {{" t", 300, 300, {-0.1f}}}, " t", -10.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JoinedSegments joined = joinSegments(c.segments);
    EXPECT_EQ(joined.text, c.text);
    EXPECT_FLOAT_EQ(joined.logProb, c.logProb);
  }
}

TEST(WhisperCppRulesTest, RepeatsCollapseToTheFirstCopy) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"no no", "no no"},  // two copies of one word are speech, not a loop
      {"no no no", "no"},
      {"thank you thank you", "thank you"},
      {"I think I think so", "I think so"},
      {"Yes, yes, yes.", "Yes."},
      {"the the the.", "the."},
      {"one two three four", "one two three four"},
      {"we will we will rock you", "we will rock you"},
      {"a b a b a b c", "a b c"},
      {"go go go now go go go", "go now go"},
      {"Okay. Okay. Okay. Bye", "Okay. Bye"},
      {"... ... ...", "..."},  // punctuation-only words keep their punctuation
      {"- - - end", "- end"},
      {"1 2 1 2", "1 2"},
      {"so, so, so", "so"},              // the last copy had no punctuation to carry
      {"Hello  world", "Hello  world"},  // fewer than three words: as is
  };
  for (const Case& c : cases) EXPECT_EQ(collapseRepeats(c.in), c.out) << '"' << c.in << '"';
}

// An ellipsis or a CJK or fullwidth mark ends a word as ASCII punctuation
// does; before, it counted as a letter and "yes…" never matched "yes,".
TEST(WhisperCppRulesTest, PunctuationOutsideAsciiSplitsOffLikeAscii) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"yes, yes, yes\u2026", "yes\u2026"},
      {"\u0434\u0430, \u0434\u0430, \u0434\u0430\u2026", "\u0434\u0430\u2026"},
      {"\u306f\u3044\u3001 \u306f\u3044\u3001 \u306f\u3044\uff01", "\u306f\u3044\uff01"},
      {"what\uff1f what\uff1f what\uff1f", "what\uff1f"},
      {"\u00bfs\u00ed? s\u00ed s\u00ed", "\u00bfs\u00ed"},  // a leading mark stays; the last copy closes
      {"\u2026 \u2026 \u2026", "\u2026"},                   // punctuation-only words keep it
      {"na\u00efve na\u00efve na\u00efve\u2026", "na\u00efve\u2026"},
  };
  for (const Case& c : cases) EXPECT_EQ(collapseRepeats(c.in), c.out) << c.in;
}

TEST(WhisperCppRulesTest, TextWithoutRepeatsComesBackByteForByte) {
  for (std::string text : {"one  two\tthree", " leading and trailing ", "a\nb\nc d", ""}) {
    EXPECT_EQ(collapseRepeats(text), text);
  }
  EXPECT_EQ(collapseRepeats("go  go\tgo  now"), "go now");  // a collapse rejoins with single spaces
}

// Words in any script compare by their letters; before, every non-ASCII byte
// was dropped from the key, so distinct words in Cyrillic or Japanese all
// compared equal and a sentence shrank to its last word.
TEST(WhisperCppRulesTest, NonLatinWordsCompareByTheirOwnLetters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\u65e5\u672c \u65e5\u672c \u65e5\u672c", "\u65e5\u672c"},
      {"\u0434\u0430 \u0434\u0430 \u0434\u0430", "\u0434\u0430"},
      {"\u0414\u0430, \u0434\u0430, \u0434\u0430.", "\u0414\u0430."},  // case-folded like Latin text
      {"\u6771\u4eac \u5927\u962a \u4eac\u90fd", "\u6771\u4eac \u5927\u962a \u4eac\u90fd"},
      {"\u043f\u0440\u0438\u0432\u0435\u0442 \u043a\u0430\u043a \u0434\u0435\u043b\u0430",
       "\u043f\u0440\u0438\u0432\u0435\u0442 \u043a\u0430\u043a \u0434\u0435\u043b\u0430"},
      {"caf\u00e9 cafe caf\u00e9", "caf\u00e9 cafe caf\u00e9"},  // an accent is a letter, not punctuation
      {"\u00e0 \u00e0 \u00e0 bient\u00f4t", "\u00e0 bient\u00f4t"},
      {"\u306f\u3044\u3002 \u306f\u3044\u3002 \u306f\u3044\u3002",  // CJK full stops are part of the word
       "\u306f\u3044\u3002"},
      {"\xff\xfe \xff\xfe \xff\xfe", "\xff\xfe"},  // bytes that are not UTF-8 still count
      {"\xff \xfe \xfd", "\xff \xfe \xfd"},
  };
  for (const Case& c : cases) {
    const std::string out = collapseRepeats(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_FALSE(out.empty()) << c.in;
  }
}

}  // namespace
}  // namespace velquarin::stt
