// whisper_full on tiny random models: the decoding loop's rules forced with
// crafted logits (through the logits filter) or crafted weights.
#include "support/test_data.h"
#include "support/wav_reader.h"
#include "whisper/whisper_full.h"
#include "whisper/whisper_internal.h"
#include "whisper_test_models.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>

namespace velquarin::whisper {
namespace {

using test::TempDir;
using test::WhisperContext;

constexpr int32_t kEot = 50257, kSot = 50258, kBeg = 50364, kPrev = 50361, kTranscribe = 50359, kNosp = 50362;
constexpr int32_t kHello = 2425, kWorld = 1002, kComma = 11;  // " Hello", " world", ","

// The first seconds*16000 samples of the clip.
std::vector<float> jfk(double seconds) {
  auto samples = test::readWav(test::testDataDir() / "jfk.wav").samples;
  samples.resize(static_cast<size_t>(seconds * 16000));
  return samples;
}

// Replaces the logits of every step with what `next` gives for the tokens so
// far: the chosen ids get their values, everything else -1e9.
struct Script {
  // Maps the tokens decoded so far to the ids to keep and their logits; left empty, the callback
  // only counts.
  std::function<std::map<int32_t, float>(const std::vector<int32_t>&)> next;
  int calls = 0;
  int firstSteps = 0;  // steps with no token yet: one per decoding pass
  // Largest token count any step has seen.
  int maxTokensSeen = 0;
  std::function<void(int)> onStep;

  // Installed as whisper_full's logits filter; n is the number of tokens already decoded in the
  // current pass.
  static void callback(whisper_context*, whisper_state*, const whisper_token_data* tokens, int n, float* logits,
                       void* data) {
    auto* self = static_cast<Script*>(data);
    ++self->calls;
    // n == 0 marks the start of a pass, so this counts passes, e.g. temperature fallbacks.
    self->firstSteps += n == 0;
    self->maxTokensSeen = std::max(self->maxTokensSeen, n);
    if (self->onStep) self->onStep(n);
    if (!self->next) return;
    std::vector<int32_t> history;
    for (int i = 0; i < n; ++i) history.push_back(tokens[i].id);
    const auto chosen = self->next(history);
    // Writes 51865 entries, so the model must have at least that many logits.
    for (int i = 0; i < 51865; ++i) logits[i] = -1e9f;
    // Chosen ids get their values while every other id stays at -1e9, leaving them effectively
    // zero probability.
    for (const auto& [id, value] : chosen) logits[id] = value;
  }

  void install(whisper_full_params& p) {
    // Points the filter at this Script, which must outlive the whisper_full call.
    p.logits_filter_callback = &Script::callback;
    p.logits_filter_callback_user_data = this;
  }
};

std::vector<int32_t> segmentTokens(whisper_context* ctx, int segment) {
  std::vector<int32_t> ids;
  for (int i = 0; i < whisper_full_n_tokens(ctx, segment); ++i)
    ids.push_back(whisper_full_get_token_data(ctx, segment, i).id);
  return ids;
}

class WhisperFull : public ::testing::Test {
 protected:
  void SetUp() override {
    VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin");
    VELQUARIN_TEST_DATA_FILE(wav, "jfk.wav");
  }

  // Distinct names let one test write several models into the same directory.
  std::filesystem::path model(test::SyntheticWhisperOptions options, const std::string& name = "model.bin") {
    const auto path = dir_.path() / name;
    test::writeSyntheticWhisperModel(path, options);
    return path;
  }

  TempDir dir_;
};

TEST_F(WhisperFull, TranscribesOneSegmentWithTokenProbabilities) {
  const auto path = model(test::tinyWhisperOptions());
  WhisperContext c(path);
  ASSERT_NE(c.ctx, nullptr);
  const auto audio = jfk(1.0);
  auto p = test::quickParams(256);
  ASSERT_EQ(whisper_full(c.ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
  ASSERT_EQ(whisper_full_n_segments(c.ctx), 1);
  const std::string text = whisper_full_get_segment_text(c.ctx, 0);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(whisper_full_get_segment_t0(c.ctx, 0), 0);
  EXPECT_EQ(whisper_full_get_segment_t1(c.ctx, 0), 99);  // the audio's end, not the 30 s window's
  ASSERT_GT(whisper_full_n_tokens(c.ctx, 0), 0);
  for (int i = 0; i < whisper_full_n_tokens(c.ctx, 0); ++i) {
    const whisper_token_data d = whisper_full_get_token_data(c.ctx, 0, i);
    EXPECT_GT(d.p, 0.0f);
    EXPECT_LE(d.p, 1.0f);
    // plog must be the log of p to within 1e-4.
    EXPECT_NEAR(d.plog, std::log(d.p), 1e-4);
  }
  // A fresh context gives the same text (sampling at raised temperatures is
  // seeded per context); out-of-range getters are harmless.
  WhisperContext again(path);
  ASSERT_EQ(whisper_full(again.ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
  EXPECT_EQ(text, whisper_full_get_segment_text(again.ctx, 0));
  EXPECT_EQ(whisper_full_get_segment_text(c.ctx, 5), nullptr);
  EXPECT_EQ(whisper_full_n_tokens(c.ctx, -1), 0);
  EXPECT_EQ(whisper_full_get_token_data(c.ctx, 0, 100000).t0, -1);
}

TEST_F(WhisperFull, DetectsTheLanguageWhoseTokenTheModelFavours) {
  for (const char* language : {"de", "ja"}) {
    SCOPED_TRACE(language);
    const int langId = whisper_lang_id(language);
    auto options = test::tinyWhisperOptions();
    // The final norm gives the same vector at every position, which the
    // language token's embedding row points along.
    options.adjust = [&](const std::string& name, std::vector<float>& values) {
      if (name == "decoder.ln.weight") std::fill(values.begin(), values.end(), 0.0f);
      if (name == "decoder.ln.bias") std::fill(values.begin(), values.end(), 0.125f);
      if (name == "decoder.token_embedding.weight") {
        // The row for the language token, 64 wide, filled with 1; against the norm's constant
        // 0.125 output its logit is 64*0.125*1 = 8.
        std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(kSot + 1 + langId) * 64, 64, 1.0f);
      }
    };
    WhisperContext c(model(options, std::string(language) + ".bin"));
    ASSERT_NE(c.ctx, nullptr);
    const auto audio = jfk(1.0);
    auto p = test::quickParams();
    // No language given, so whisper_full detects one.
    p.language = nullptr;
    ASSERT_EQ(whisper_full(c.ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
    EXPECT_EQ(whisper_full_lang_id(c.ctx), langId);
    EXPECT_EQ(c.ctx->recognizer.lastPrompt[1], kSot + 1 + langId);  // the detected language conditions the decoder
    p.detect_language = true;
    ASSERT_EQ(whisper_full(c.ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
    EXPECT_EQ(whisper_full_n_segments(c.ctx), 0);  // detection only
    EXPECT_EQ(whisper_full_lang_id(c.ctx), langId);
  }
}

TEST_F(WhisperFull, EnglishOnlyModelsNeedNoDetection) {
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.en.bin");
  WhisperContext c(model(test::tinyWhisperOptions("header-ggml-tiny.en.bin")));
  ASSERT_NE(c.ctx, nullptr);
  const auto audio = jfk(1.0);
  auto p = test::quickParams();
  p.language = nullptr;
  ASSERT_EQ(whisper_full(c.ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
  EXPECT_EQ(whisper_full_lang_id(c.ctx), 0);
  EXPECT_EQ(c.ctx->recognizer.lastPrompt, std::vector<int32_t>{50257});  // [sot] only
  p.language = "xx";
  // An unknown language code makes whisper_full return -3.
  EXPECT_EQ(whisper_full(c.ctx, p, audio.data(), static_cast<int>(audio.size())), -3);
}

TEST_F(WhisperFull, FallsBackToHigherTemperaturesOnPoorOrRepetitiveResults) {
  auto options = test::tinyWhisperOptions();
  options.nTextCtx = 128;  // room for more than 32 tokens
  WhisperContext c(model(options));
  ASSERT_NE(c.ctx, nullptr);
  const auto audio = jfk(1.0);
  struct Case {
    const char* name;
    std::function<std::map<int32_t, float>(const std::vector<int32_t>&)> next;
    int passes;
  } cases[] = {
      {"confident",
       [](const std::vector<int32_t>& h) {
         // Hello then end at once: the result is kept on the first pass.
         return h.empty() ? std::map<int32_t, float>{{kHello, 0.0f}} : std::map<int32_t, float>{{kEot, 0.0f}};
       },
       1},
      {"flat over 1000 tokens",
       [](const std::vector<int32_t>& h) {
         std::map<int32_t, float> m;
         // Three steps spread evenly over 1000 ids (log 1/1000 ≈ -6.9 each), a poor enough result
         // to be retried at every temperature: six passes.
         if (h.size() >= 3) return std::map<int32_t, float>{{kEot, 0.0f}};
         for (int32_t id = 1000; id < 2000; ++id) m[id] = 0.0f;
         return m;
       },
       6},
      {"one token repeated",
       [](const std::vector<int32_t>& h) {
         // Hello forty times before the end; the repetition also forces all six passes.
         return h.size() < 40 ? std::map<int32_t, float>{{kHello, 0.0f}} : std::map<int32_t, float>{{kEot, 0.0f}};
       },
       6},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    Script script;
    script.next = testCase.next;
    auto p = test::quickParams();
    p.temperature_inc = 0.2f;
    p.no_timestamps = true;
    script.install(p);
    ASSERT_EQ(whisper_full(c.ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
    EXPECT_EQ(script.firstSteps, testCase.passes);
    EXPECT_EQ(whisper_full_n_segments(c.ctx), 1);  // the last temperature's result is kept
  }
}

TEST_F(WhisperFull, BeamSearchFindsTheSequenceGreedyMisses) {
  WhisperContext c(model(test::tinyWhisperOptions()));
  ASSERT_NE(c.ctx, nullptr);
  const auto audio = jfk(1.0);
  constexpr int32_t kA = 3000, kB = 4000, kC = 5000;
  Script script;
  // A is a little likelier than B, but after A nothing is sure while after B
  // C is certain.
  script.next = [&](const std::vector<int32_t>& h) -> std::map<int32_t, float> {
    if (h.empty()) return {{kA, 0.0f}, {kB, -0.1f}};
    // A has probability 1/(1+e^-0.1) ≈ 0.525 but five equal tokens follow it (0.2 each, total ≈
    // 0.105), while B (≈ 0.475) is followed by C with certainty, so the whole B path is likelier.
    if (h == std::vector<int32_t>{kA}) return {{6000, 0.0f}, {6001, 0.0f}, {6002, 0.0f}, {6003, 0.0f}, {6004, 0.0f}};
    if (h == std::vector<int32_t>{kB}) return {{kC, 0.0f}};
    return {{kEot, 0.0f}};
  };
  auto greedy = test::quickParams();
  greedy.no_timestamps = true;
  script.install(greedy);
  ASSERT_EQ(whisper_full(c.ctx, greedy, audio.data(), static_cast<int>(audio.size())), 0);
  ASSERT_EQ(whisper_full_n_segments(c.ctx), 1);
  // Greedy takes A, then 6000 among the tied five.
  EXPECT_EQ(segmentTokens(c.ctx, 0), (std::vector<int32_t>{kA, 6000, kEot}));

  whisper_full_params beam = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  beam.audio_ctx = 64;
  beam.n_threads = 2;
  beam.no_timestamps = true;
  beam.single_segment = true;
  script.install(beam);
  ASSERT_EQ(whisper_full(c.ctx, beam, audio.data(), static_cast<int>(audio.size())), 0);
  ASSERT_EQ(whisper_full_n_segments(c.ctx), 1);
  EXPECT_EQ(segmentTokens(c.ctx, 0), (std::vector<int32_t>{kB, kC, kEot}));
  const whisper_token_data first = whisper_full_get_token_data(c.ctx, 0, 0);
  // p of B is e^-0.1/(1+e^-0.1) = 1/(1+e^0.1) ≈ 0.475.
  EXPECT_NEAR(first.p, 1.0 / (1.0 + std::exp(0.1)), 1e-4);
}

TEST_F(WhisperFull, InitialPromptIsTokenisedBeforeTheTaskTokens) {
  WhisperContext c(model(test::tinyWhisperOptions()));
  ASSERT_NE(c.ctx, nullptr);
  const auto audio = jfk(1.0);
  auto p = test::quickParams();
  p.initial_prompt = "Hello world";
  ASSERT_EQ(whisper_full(c.ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
  // The prompt's tokens (15947 and kWorld, as the tokenizer case below gives for "Hello world")
  // follow kPrev and come before the start, language and task tokens.
  EXPECT_EQ(c.ctx->recognizer.lastPrompt, (std::vector<int32_t>{kPrev, 15947, kWorld, kSot, kSot + 1, kTranscribe}));
  p.initial_prompt = nullptr;
  p.no_timestamps = true;
  ASSERT_EQ(whisper_full(c.ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
  // With no_timestamps one more token, 50363, ends the prompt.
  EXPECT_EQ(c.ctx->recognizer.lastPrompt, (std::vector<int32_t>{kSot, kSot + 1, kTranscribe, 50363}));
}

TEST_F(WhisperFull, TokenizerMatchesTheShippedVocabularies) {
  VELQUARIN_TEST_DATA_FILE(english, "header-ggml-tiny.en.bin");
  VELQUARIN_TEST_DATA_FILE(multilingual, "header-ggml-tiny.bin");
  WhisperContext en(english), ml(multilingual);
  ASSERT_NE(en.ctx, nullptr);
  ASSERT_NE(ml.ctx, nullptr);
  struct Case {
    const char* text;
    std::vector<int32_t> english, multilingual;
  } cases[] = {
      {"Hello world, it's 2024!", {15496, 995, 11, 340, 338, 48609, 0}, {15947, 1002, 11, 309, 311, 45237, 0}},
      {" Hello", {18435}, {2425}},
      {"don't stop  me", {9099, 470, 2245, 220, 502}, {13966, 380, 1590, 220, 385}},
      {"na\xc3\xafve caf\xc3\xa9", {2616, 26884, 303, 19945, 2634}, {629, 15487, 303, 15246, 526}},
  };
  auto tokenize = [](whisper_context* ctx, const char* text) {
    std::vector<whisper_token> tokens(64);
    const int n = whisper_tokenize(ctx, text, tokens.data(), 64);
    // A negative count (an error) leaves an empty result.
    tokens.resize(static_cast<size_t>(std::max(n, 0)));
    return std::vector<int32_t>(tokens.begin(), tokens.end());
  };
  for (const Case& testCase : cases) {
    EXPECT_EQ(tokenize(en.ctx, testCase.text), testCase.english) << testCase.text;
    EXPECT_EQ(tokenize(ml.ctx, testCase.text), testCase.multilingual) << testCase.text;
  }
  whisper_token one[2];
  // Two slots cannot hold the seven tokens; the call returns minus the count needed.
  EXPECT_EQ(whisper_tokenize(ml.ctx, "Hello world, it's 2024!", one, 2), -7);
}

TEST_F(WhisperFull, AbortEndsTheCallWithinOneStep) {
  WhisperContext c(model(test::tinyWhisperOptions()));
  ASSERT_NE(c.ctx, nullptr);
  const auto audio = jfk(1.0);
  bool abortNow = false;
  auto p = test::quickParams();
  p.no_timestamps = true;
  // Reads the flag that the step hook sets.
  p.abort_callback = [](void* data) { return *static_cast<bool*>(data); };
  p.abort_callback_user_data = &abortNow;
  Script script;
  script.next = [](const std::vector<int32_t>&) { return std::map<int32_t, float>{{kHello, 0.0f}}; };
  script.onStep = [&](int n) {
    // Requested during the step that has seen three tokens.
    if (n == 3) abortNow = true;
  };
  script.install(p);
  EXPECT_NE(whisper_full(c.ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
  EXPECT_EQ(script.maxTokensSeen, 3);  // no step after the one that asked
  EXPECT_EQ(whisper_full_n_segments(c.ctx), 0);

  // Asked before the start: the encoder stops at its first layer.
  script.calls = 0;
  abortNow = true;
  // An abort requested before the call returns -6 and reaches no decoder step.
  EXPECT_EQ(whisper_full(c.ctx, p, audio.data(), static_cast<int>(audio.size())), -6);
  EXPECT_EQ(script.calls, 0);
}

TEST_F(WhisperFull, TimestampTokensSplitSegments) {
  WhisperContext c(model(test::tinyWhisperOptions()));
  ASSERT_NE(c.ctx, nullptr);
  const auto audio = jfk(5.0);
  // Begin, Hello, world, then two equal timestamps: the first closes segment one, the second opens
  // segment two, which ends at kBeg+100 before end of text.
  const std::vector<int32_t> plan = {kBeg, kHello, kWorld, kBeg + 50, kBeg + 50, kComma, kBeg + 100, kEot};
  Script script;
  script.next = [&](const std::vector<int32_t>& h) -> std::map<int32_t, float> {
    // Indexed by the number of tokens so far; past the plan it keeps choosing end of text.
    return {{plan[std::min(h.size(), plan.size() - 1)], 0.0f}};
  };
  auto p = test::quickParams(256);
  p.single_segment = false;
  script.install(p);
  ASSERT_EQ(whisper_full(c.ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
  ASSERT_EQ(whisper_full_n_segments(c.ctx), 2);
  EXPECT_STREQ(whisper_full_get_segment_text(c.ctx, 0), " Hello world");
  EXPECT_EQ(whisper_full_get_segment_t0(c.ctx, 0), 0);
  // kBeg+50 gives t1 100, i.e. two units per timestamp step.
  EXPECT_EQ(whisper_full_get_segment_t1(c.ctx, 0), 100);
  EXPECT_EQ(segmentTokens(c.ctx, 0), (std::vector<int32_t>{kBeg, kHello, kWorld, kBeg + 50}));
  EXPECT_STREQ(whisper_full_get_segment_text(c.ctx, 1), ",");
  EXPECT_EQ(whisper_full_get_segment_t0(c.ctx, 1), 100);
  EXPECT_EQ(whisper_full_get_segment_t1(c.ctx, 1), 200);
  // Both segments come from a single pass.
  EXPECT_EQ(script.firstSteps, 1);
}

TEST_F(WhisperFull, AWindowTheModelCallsSilenceGivesNoSegments) {
  auto flat = [](const std::vector<int32_t>& h) {
    std::map<int32_t, float> m;
    if (h.size() >= 3) return std::map<int32_t, float>{{kEot, 0.0f}};
    for (int32_t id = 1000; id < 2000; ++id) m[id] = 0.0f;
    return m;
  };
  for (bool silence : {false, true}) {
    SCOPED_TRACE(silence ? "no-speech token favoured" : "plain model");
    auto options = test::tinyWhisperOptions();
    if (silence) {
      options.adjust = [](const std::string& name, std::vector<float>& values) {
        if (name == "decoder.ln.weight") std::fill(values.begin(), values.end(), 0.0f);
        if (name == "decoder.ln.bias") std::fill(values.begin(), values.end(), 0.125f);
        if (name == "decoder.token_embedding.weight") {
          // The no-speech row filled with 2 gives a logit of 64*0.125*2 = 16.
          std::fill_n(values.begin() + static_cast<std::ptrdiff_t>(kNosp) * 64, 64, 2.0f);
        }
      };
    }
    WhisperContext c(model(options, silence ? "silence.bin" : "plain.bin"));
    ASSERT_NE(c.ctx, nullptr);
    const auto audio = jfk(1.0);
    Script script;
    script.next = flat;
    auto p = test::quickParams();
    p.temperature_inc = 0.2f;
    p.no_timestamps = true;
    script.install(p);
    ASSERT_EQ(whisper_full(c.ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
    EXPECT_EQ(whisper_full_n_segments(c.ctx), silence ? 0 : 1);
    EXPECT_EQ(script.firstSteps, silence ? 1 : 6);  // silence is not retried at higher temperatures
  }
}

}  // namespace
}  // namespace velquarin::whisper

namespace velquarin::whisper {
namespace {

TEST(WhisperFullLong, AudioOverThirtySecondsRunsInWindowsThatCarryTheContext) {
  VELQUARIN_TEST_DATA_FILE(header, "header-ggml-tiny.bin");
  VELQUARIN_TEST_DATA_FILE(wav, "jfk.wav");
  TempDir dir;
  test::writeSyntheticWhisperModel(dir.path() / "model.bin", test::tinyWhisperOptions());
  WhisperContext c(dir.path() / "model.bin");
  ASSERT_NE(c.ctx, nullptr);
  const auto clip = test::readWav(wav).samples;
  std::vector<float> audio;
  while (audio.size() < 40 * 16000) audio.insert(audio.end(), clip.begin(), clip.end());
  audio.resize(40 * 16000);
  auto p = test::quickParams(1500);
  // Each window ends at once with a few words, so the context is easy to follow.
  Script script;
  script.next = [](const std::vector<int32_t>& h) -> std::map<int32_t, float> {
    // Each window decodes Hello and then ends.
    return {{h.size() < 2 ? kHello : kEot, 0.0f}};
  };
  p.no_timestamps = true;
  script.install(p);
  ASSERT_EQ(whisper_full(c.ctx, p, audio.data(), static_cast<int>(audio.size())), 0);
  ASSERT_EQ(whisper_full_n_segments(c.ctx), 2);
  EXPECT_EQ(whisper_full_get_segment_t0(c.ctx, 0), 0);
  // The first window spans 3000 units of time, 30 s.
  EXPECT_EQ(whisper_full_get_segment_t1(c.ctx, 0), 3000);
  EXPECT_EQ(whisper_full_get_segment_t0(c.ctx, 1), 3000);
  // The second ends at 3999, the audio's last frame, as the 1 s case ends at 99.
  EXPECT_EQ(whisper_full_get_segment_t1(c.ctx, 1), 3999);
  // The second window is conditioned on the first one's tokens.
  const auto& prompt = c.ctx->recognizer.lastPrompt;
  ASSERT_GE(prompt.size(), 4u);
  // The second window's prompt starts with kPrev followed by the first window's Hello.
  EXPECT_EQ(prompt[0], kPrev);
  EXPECT_EQ(prompt[1], kHello);
}

}  // namespace
}  // namespace velquarin::whisper
