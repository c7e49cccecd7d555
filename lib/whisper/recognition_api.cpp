// The recognition half of whisper.h. Until the model loader is in, every model
// load fails cleanly and the getters answer for an empty result.
#include "whisper/whisper.h"

#include <algorithm>
#include <thread>

extern "C" {

whisper_context_params whisper_context_default_params(void) {
  whisper_context_params params{};
  params.use_gpu = true;
  params.flash_attn = true;
  params.gpu_device = 0;
  return params;
}

whisper_context* whisper_init_from_file_with_params(const char*, whisper_context_params) {
  return nullptr;
}

void whisper_free(whisper_context*) {}

whisper_full_params whisper_full_default_params(whisper_sampling_strategy strategy) {
  whisper_full_params p{};
  p.strategy = strategy;
  unsigned hw = std::thread::hardware_concurrency();
  p.n_threads = static_cast<int>(std::min(4u, hw == 0 ? 4u : hw));
  p.n_max_text_ctx = 16384;
  p.no_context = true;
  p.print_progress = true;
  p.print_timestamps = true;
  p.thold_pt = 0.01f;
  p.thold_ptsum = 0.01f;
  p.language = "en";
  p.suppress_blank = true;
  p.max_initial_ts = 1.0f;
  p.length_penalty = -1.0f;
  p.temperature_inc = 0.2f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.6f;
  p.greedy.best_of = strategy == WHISPER_SAMPLING_GREEDY ? 5 : -1;
  p.beam_search.beam_size = strategy == WHISPER_SAMPLING_BEAM_SEARCH ? 5 : -1;
  p.beam_search.patience = -1.0f;
  return p;
}

int whisper_full(whisper_context*, whisper_full_params, const float*, int) { return -6; }
int whisper_full_n_segments(whisper_context*) { return 0; }
const char* whisper_full_get_segment_text(whisper_context*, int) { return nullptr; }
int64_t whisper_full_get_segment_t0(whisper_context*, int) { return 0; }
int64_t whisper_full_get_segment_t1(whisper_context*, int) { return 0; }
float whisper_full_get_segment_no_speech_prob(whisper_context*, int) { return 0.0f; }
int whisper_full_n_tokens(whisper_context*, int) { return 0; }
whisper_token_data whisper_full_get_token_data(whisper_context*, int, int) {
  whisper_token_data d{};
  d.t0 = d.t1 = d.t_dtw = -1;
  return d;
}
int whisper_full_lang_id(whisper_context*) { return -1; }
int whisper_tokenize(whisper_context*, const char*, whisper_token*, int) { return 0; }
whisper_token whisper_token_eot(whisper_context*) { return -1; }
whisper_token whisper_token_sot(whisper_context*) { return -1; }
whisper_token whisper_token_beg(whisper_context*) { return -1; }
whisper_token whisper_token_lang(whisper_context*, int) { return -1; }
int whisper_n_vocab(whisper_context*) { return 0; }
int whisper_is_multilingual(whisper_context*) { return 0; }
const char* whisper_token_to_str(whisper_context*, whisper_token) { return nullptr; }

}  // extern "C"
