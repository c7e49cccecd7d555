// What the tray icon shows.
#pragma once

namespace velquarin::app {

enum class TrayState : int { idle = 0, hearing = 1, processing = 2, result = 3 };

}  // namespace velquarin::app
