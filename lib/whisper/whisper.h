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
    GGML_LOG_LEVEL_NONE  = 0,
    GGML_LOG_LEVEL_DEBUG = 1,
    GGML_LOG_LEVEL_INFO  = 2,
    GGML_LOG_LEVEL_WARN  = 3,
    GGML_LOG_LEVEL_ERROR = 4,
    GGML_LOG_LEVEL_CONT  = 5,
};
typedef void (*ggml_log_callback)(enum ggml_log_level level, const char * text, void * user_data);

/* Installs the callback that receives every log line of the runtime (the
 * recognition and the VAD alike); NULL makes the runtime silent again, which
 * is also the state at start. Each text is one line ending in "\n". */
void whisper_log_set(ggml_log_callback log_callback, void * user_data);

/* The 100 Whisper languages, ids 0 ("en") to 99 ("yue"). */
int          whisper_lang_max_id(void);
/* Id of a code ("de") or an English name ("german"); -1 when unknown. */
int          whisper_lang_id(const char * lang);
/* Code / English name of an id; NULL when the id is out of range. */
const char * whisper_lang_str(int id);
const char * whisper_lang_str_full(int id);

/* ---- Voice activity detection (Silero) ---------------------------------- */

struct whisper_vad_context;

struct whisper_vad_context_params {
    int  n_threads;   /* the network runs on the calling thread; kept for the API */
    bool use_gpu;     /* no GPU path: the VAD always runs on the processor */
    int  gpu_device;
};

/* n_threads 4, use_gpu false, gpu_device 0. */
struct whisper_vad_context_params whisper_vad_default_context_params(void);

/* Loads a Silero model file (ggml layout, e.g. ggml-silero-v5.1.2.bin). A
 * missing, short or damaged file gives NULL and one error log line. */
struct whisper_vad_context * whisper_vad_init_from_file_with_params(
        const char * path_model, struct whisper_vad_context_params params);

/* Scores 16 kHz mono samples in 512-sample chunks (a short last chunk is
 * zero-padded) from a fresh network state. False when the context is NULL,
 * the input is invalid or a chunk cannot be scored. */
bool whisper_vad_detect_speech(struct whisper_vad_context * vctx,
                               const float * samples, int n_samples);

/* The same, carrying the LSTM state over from the previous call, so a stream
 * fed one frame per call scores exactly as one long call would. On failure
 * (e.g. a chunk whose probability is not a number) the state is left as it
 * was before that chunk and the function returns false. */
bool whisper_vad_detect_speech_no_reset(struct whisper_vad_context * vctx,
                                        const float * samples, int n_samples);

/* Returns the network to its fresh state (LSTM h and c zero). */
void whisper_vad_reset_state(struct whisper_vad_context * vctx);

/* Per-chunk speech probabilities of the last detection call. */
int     whisper_vad_n_probs(struct whisper_vad_context * vctx);
float * whisper_vad_probs(struct whisper_vad_context * vctx);

void whisper_vad_free(struct whisper_vad_context * vctx);

/* ---- Recognition: context, full transcription, results ------------------ */

#ifdef __cplusplus
}
#endif

#endif /* VELQUARIN_WHISPER_H */
