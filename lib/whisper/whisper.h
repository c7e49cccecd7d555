/*
 * The local speech runtime's C API: the subset of whisper.cpp's interface that
 * Velquarin calls, with the same names, types, fields and defaults, over the
 * model files users download for it.
 */
#ifndef VELQUARIN_WHISPER_H
#define VELQUARIN_WHISPER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Language table ----------------------------------------------------- */

/* Levels of the runtime's log lines, as passed to the log callback. */
enum ggml_log_level {
  GGML_LOG_LEVEL_NONE = 0,
  GGML_LOG_LEVEL_DEBUG = 1,
  GGML_LOG_LEVEL_INFO = 2,
  GGML_LOG_LEVEL_WARN = 3,
  GGML_LOG_LEVEL_ERROR = 4,
  GGML_LOG_LEVEL_CONT = 5,
};
typedef void (*ggml_log_callback)(enum ggml_log_level level, const char* text, void* user_data);

/* Installs the callback that receives every log line of the runtime (the
 * recognition and the VAD alike); NULL makes the runtime silent again, which
 * is also the state at start. Each text is one line ending in "\n". */
void whisper_log_set(ggml_log_callback log_callback, void* user_data);

/* The 100 Whisper languages, ids 0 ("en") to 99 ("yue"). */
int whisper_lang_max_id(void);
/* Id of a code ("de") or an English name ("german"); -1 when unknown. */
int whisper_lang_id(const char* lang);
/* Code / English name of an id; NULL when the id is out of range. */
const char* whisper_lang_str(int id);
const char* whisper_lang_str_full(int id);

/* ---- Voice activity detection (Silero) ---------------------------------- */

struct whisper_vad_context;

struct whisper_vad_context_params {
  int n_threads; /* the network runs on the calling thread; kept for the API */
  bool use_gpu;  /* no GPU path: the VAD always runs on the processor */
  int gpu_device;
};

/* n_threads 4, use_gpu false, gpu_device 0. */
struct whisper_vad_context_params whisper_vad_default_context_params(void);

/* Loads a Silero model file (ggml layout, e.g. ggml-silero-v5.1.2.bin). A
 * missing, short or damaged file gives NULL and one error log line. */
struct whisper_vad_context* whisper_vad_init_from_file_with_params(const char* path_model,
                                                                   struct whisper_vad_context_params params);

/* Scores 16 kHz mono samples in 512-sample chunks (a short last chunk is
 * zero-padded) from a fresh network state. False when the context is NULL,
 * the input is invalid or a chunk cannot be scored. */
bool whisper_vad_detect_speech(struct whisper_vad_context* vctx, const float* samples, int n_samples);

/* The same, carrying the LSTM state over from the previous call, so a stream
 * fed one frame per call scores exactly as one long call would. On failure
 * (e.g. a chunk whose probability is not a number) the state is left as it
 * was before that chunk and the function returns false. */
bool whisper_vad_detect_speech_no_reset(struct whisper_vad_context* vctx, const float* samples, int n_samples);

/* Returns the network to its fresh state (LSTM h and c zero). */
void whisper_vad_reset_state(struct whisper_vad_context* vctx);

/* Per-chunk speech probabilities of the last detection call. */
int whisper_vad_n_probs(struct whisper_vad_context* vctx);
float* whisper_vad_probs(struct whisper_vad_context* vctx);

void whisper_vad_free(struct whisper_vad_context* vctx);

/* ---- Recognition: context, full transcription, results ------------------ */

struct whisper_context;
struct whisper_state; /* never exposed; passed to callbacks as null */

typedef int32_t whisper_token;

struct whisper_context_params {
  bool use_gpu;    /* default true; this runtime has no GPU path and runs on the CPU */
  bool flash_attn; /* default true; the arithmetic is the same either way */
  int gpu_device;  /* default 0 */
};

struct whisper_context_params whisper_context_default_params(void);

/* Loads a ggml Whisper model file. Returns null, with a log line, when the file
 * is missing, damaged, truncated or of an unsupported type. */
struct whisper_context* whisper_init_from_file_with_params(const char* path_model,
                                                           struct whisper_context_params params);

void whisper_free(struct whisper_context* ctx);

/* The model's encoder positions (1500 in every released model: 30 s). */
int whisper_model_n_audio_ctx(struct whisper_context* ctx);

typedef struct whisper_token_data {
  whisper_token id;  /* token id */
  whisper_token tid; /* most probable timestamp token */
  float p;           /* probability of the token */
  float plog;        /* log probability of the token */
  float pt;          /* probability of the timestamp token */
  float ptsum;       /* sum of the probabilities of all timestamp tokens */
  int64_t t0;        /* token-level timestamps; -1 when not computed */
  int64_t t1;
  int64_t t_dtw;
  float vlen;
} whisper_token_data;

enum whisper_sampling_strategy {
  WHISPER_SAMPLING_GREEDY,      /* 0 */
  WHISPER_SAMPLING_BEAM_SEARCH, /* 1 */
};

typedef void (*whisper_new_segment_callback)(struct whisper_context* ctx, struct whisper_state* state, int n_new,
                                             void* user_data);
typedef void (*whisper_progress_callback)(struct whisper_context* ctx, struct whisper_state* state, int progress,
                                          void* user_data);
/* Returning false stops the transcription before the next window is encoded. */
typedef bool (*whisper_encoder_begin_callback)(struct whisper_context* ctx, struct whisper_state* state,
                                               void* user_data);
/* Returning true ends whisper_full; it is checked between encoder layers and
 * between decoder steps. */
typedef bool (*ggml_abort_callback)(void* data);
/* May change the logits of one decoder before the decoding rules are applied. */
typedef void (*whisper_logits_filter_callback)(struct whisper_context* ctx, struct whisper_state* state,
                                               const whisper_token_data* tokens, int n_tokens, float* logits,
                                               void* user_data);

struct whisper_full_params {
  enum whisper_sampling_strategy strategy;

  int n_threads;      /* bounds every parallel part; default min(4, hardware threads) */
  int n_max_text_ctx; /* 16384 */
  int offset_ms;      /* 0 */
  int duration_ms;    /* 0: to the end */

  bool translate;        /* false */
  bool no_context;       /* true */
  bool no_timestamps;    /* false */
  bool single_segment;   /* false */
  bool print_special;    /* false */
  bool print_progress;   /* true */
  bool print_realtime;   /* false */
  bool print_timestamps; /* true */

  bool token_timestamps; /* false (not computed by this runtime) */
  float thold_pt;        /* 0.01 */
  float thold_ptsum;     /* 0.01 */
  int max_len;           /* 0 */
  bool split_on_word;    /* false */
  int max_tokens;        /* 0: no limit */

  bool debug_mode;  /* false */
  int audio_ctx;    /* 0: the model's 1500 positions */
  bool tdrz_enable; /* false */

  const char* suppress_regex; /* NULL (not used by this runtime) */

  const char* initial_prompt;         /* NULL */
  bool carry_initial_prompt;          /* false */
  const whisper_token* prompt_tokens; /* NULL */
  int prompt_n_tokens;                /* 0 */

  const char* language; /* "en"; NULL, "" or "auto" detect it */
  bool detect_language; /* false */

  bool suppress_blank; /* true */
  bool suppress_nst;   /* false */

  float temperature;    /* 0.0 */
  float max_initial_ts; /* 1.0 */
  float length_penalty; /* -1.0 */

  float temperature_inc; /* 0.2 */
  float entropy_thold;   /* 2.4 */
  float logprob_thold;   /* -1.0 */
  float no_speech_thold; /* 0.6 */

  struct {
    int best_of; /* 5 greedy, -1 beam search */
  } greedy;

  struct {
    int beam_size;  /* -1 greedy, 5 beam search */
    float patience; /* -1.0 (unused) */
  } beam_search;

  whisper_new_segment_callback new_segment_callback;
  void* new_segment_callback_user_data;
  whisper_progress_callback progress_callback;
  void* progress_callback_user_data;
  whisper_encoder_begin_callback encoder_begin_callback;
  void* encoder_begin_callback_user_data;
  ggml_abort_callback abort_callback;
  void* abort_callback_user_data;
  whisper_logits_filter_callback logits_filter_callback;
  void* logits_filter_callback_user_data;
};

struct whisper_full_params whisper_full_default_params(enum whisper_sampling_strategy strategy);

/* Transcribes n_samples of 16 kHz mono float audio. Returns 0 on success,
 * -2 mel, -3 language detection, -4 too many decoders, -5 audio_ctx,
 * -6 encoder (or abort), -7 cache, -8 / -9 decoder (or abort). */
int whisper_full(struct whisper_context* ctx, struct whisper_full_params params, const float* samples, int n_samples);

int whisper_full_n_segments(struct whisper_context* ctx);
const char* whisper_full_get_segment_text(struct whisper_context* ctx, int i_segment);
int64_t whisper_full_get_segment_t0(struct whisper_context* ctx, int i_segment); /* centiseconds */
int64_t whisper_full_get_segment_t1(struct whisper_context* ctx, int i_segment);
int whisper_full_n_tokens(struct whisper_context* ctx, int i_segment);
whisper_token_data whisper_full_get_token_data(struct whisper_context* ctx, int i_segment, int i_token);

#ifdef __cplusplus
}
#endif

#endif /* VELQUARIN_WHISPER_H */
