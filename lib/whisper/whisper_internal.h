// Views into a loaded recognition context that only the runtime's own tests
// need: the language of the last transcription, the prompt tokenizer and the
// model's special tokens. They keep the C API's naming and null handling but
// are not part of whisper.h, so nothing outside the runtime grows to rely on
// them.
#pragma once

#include "whisper/whisper.h"

extern "C" {

// The language of the last whisper_full call (detected or given), or -1.
int whisper_full_lang_id(struct whisper_context* ctx);

// Splits text into the model's tokens. Returns the count, or -(needed count)
// when it exceeds n_max_tokens.
int whisper_tokenize(struct whisper_context* ctx, const char* text, whisper_token* tokens, int n_max_tokens);

// Special token ids and the vocabulary of the loaded model.
whisper_token whisper_token_eot(struct whisper_context* ctx);
whisper_token whisper_token_beg(struct whisper_context* ctx);
whisper_token whisper_token_lang(struct whisper_context* ctx, int lang_id);
int whisper_n_vocab(struct whisper_context* ctx);
int whisper_is_multilingual(struct whisper_context* ctx);
const char* whisper_token_to_str(struct whisper_context* ctx, whisper_token token);

}  // extern "C"
