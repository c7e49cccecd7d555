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

/* ---- Voice activity detection (Silero) ---------------------------------- */

/* ---- Recognition: context, full transcription, results ------------------ */

#ifdef __cplusplus
}
#endif

#endif /* VELQUARIN_WHISPER_H */
