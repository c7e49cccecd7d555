// Which window has the keyboard focus, and which program it belongs to.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velquarin::injection {

// An X window id. 0 means unknown: no focus, no display, or none found.
using WindowId = std::uint64_t;
inline constexpr WindowId kUnknownWindow = 0;

// The window manager's active window (_NET_ACTIVE_WINDOW), else the window
// holding the X input focus. `displayName` empty means $DISPLAY. Never fails:
// anything that goes wrong gives kUnknownWindow.
WindowId foregroundWindow(const std::string& displayName = {});

// The executable file name of the program that owns the foreground window
// (_NET_WM_PID of the window or its nearest ancestor that has one, then the
// base name of /proc/PID/exe), e.g. "code". Empty when it cannot be told.
std::string foregroundAppName(const std::string& displayName = {});

// The base name of /proc/PID/exe; empty when the link cannot be read.
std::string executableNameOfProcess(pid_t pid);

}  // namespace velquarin::injection
