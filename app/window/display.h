// Whether a window system answers: the X server that DISPLAY names, or the
// Wayland compositor of WAYLAND_DISPLAY. Asked before Qt starts, because Qt
// ends the process when it cannot reach the display it was told to use.
#pragma once

#include <string>

namespace tabulon::window {

// True when QT_QPA_PLATFORM chooses a platform (Qt is then trusted with it),
// or when DISPLAY or WAYLAND_DISPLAY names a display that accepts a
// connection. Nothing is sent to it.
bool DisplayReachable();

// The probes alone, for tests: an X display name such as ":0", "unix:1.0" or
// "host:10"; a Wayland display name (a socket name in $XDG_RUNTIME_DIR, or a
// path).
bool XDisplayAnswers(const std::string& display);
bool WaylandDisplayAnswers(const std::string& display);

}  // namespace tabulon::window
