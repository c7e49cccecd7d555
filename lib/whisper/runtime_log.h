// The runtime's own log: printf-style lines handed to the callback installed
// with whisper_log_set(), and dropped while none is installed (the VAD writes
// several info lines per 32 ms frame, far too many for the program's log).
//
// Thread-safe; the callback is called on the thread that logs, and must not
// call whisper_log_set() itself.
#pragma once

#include "whisper/whisper.h"

namespace velquarin::whisper {

void setLogCallback(ggml_log_callback callback, void* userData);

// True while a callback is installed; lets hot paths skip formatting.
bool logEnabled();

// Formats one line (the format usually ends in "\n") and passes it on.
void logLine(ggml_log_level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace velquarin::whisper
