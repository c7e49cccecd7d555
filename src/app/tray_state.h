// What the tray icon shows, and the program's version as it names itself.
#pragma once

namespace velquarin::app {

enum class TrayState : int { idle = 0, hearing = 1, processing = 2, result = 3 };

inline constexpr const char* kVersion = "2026.1.0.53";

}  // namespace velquarin::app
