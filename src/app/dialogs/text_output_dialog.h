// The modal dialog in which the user edits what happens to dictated text:
// the characters removed, the case, the typed prefix and suffix, and the
// rewrite through OpenRouter with its key, model and instruction.
#pragma once

#include <wx/window.h>

#include "core/settings.h"

namespace velquarin::app {

// OK copies the controls into both records and returns true; Cancel or
// closing the window returns false and changes neither.
bool runTextOutputDialog(core::TextOutputSettings& textOutput, core::RewriteSettings& rewrite,
                         wxWindow* parent = nullptr);

// The window names of the dialog's controls, for tests that drive them.
namespace text_output_names {
inline constexpr const char* remove = "typedRemove";
inline constexpr const char* typedCase = "typedCase";
inline constexpr const char* prefix = "typedPrefix";
inline constexpr const char* suffix = "typedSuffix";
inline constexpr const char* apiKey = "rewriteKey";
inline constexpr const char* model = "rewriteModel";
inline constexpr const char* modelStatus = "rewriteModelStatus";
inline constexpr const char* instruction = "rewriteInstruction";
inline constexpr const char* appName = "rewriteAppName";
}  // namespace text_output_names

}  // namespace velquarin::app
