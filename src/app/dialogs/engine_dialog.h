// The modal dialog in which the user edits one speech engine's settings: key,
// provider field, model, language (with the provider's own list), prompt,
// live mode, GPU mode, temperature and the provider's switches. Everything it
// shows comes from the engine catalog.
#pragma once

#include <wx/window.h>

#include "stt/engine_catalog.h"

namespace velquarin::app {

// Shows the dialog on `options` (the engine's own block). OK writes the
// controls back into `options` and returns true; Cancel or closing the
// window returns false and leaves `options` as it was.
bool runEngineDialog(stt::EngineKind kind, stt::EngineOptions& options, wxWindow* parent = nullptr);

// The window names of the dialog's controls, for tests that drive them.
namespace engine_dialog_names {
inline constexpr const char* apiKey = "apiKey";
inline constexpr const char* endpoint = "endpoint";
inline constexpr const char* region = "region";
inline constexpr const char* model = "model";
inline constexpr const char* language = "language";
inline constexpr const char* status = "languageStatus";
inline constexpr const char* indicator = "languageIndicator";
inline constexpr const char* gpu = "gpu";
inline constexpr const char* gpuNote = "gpuNote";
inline constexpr const char* temperature = "temperature";
inline constexpr const char* prompt = "prompt";
}  // namespace engine_dialog_names

}  // namespace velquarin::app
