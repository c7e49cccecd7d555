// Keeps X protocol errors on the injection code's own connections from
// reaching Xlib's default handler, which would end the process (a window that
// closes while it is being looked at gives BadWindow). Errors on any other
// connection, such as the toolkit's, go on to the handler installed before.
#pragma once

#include <X11/Xlib.h>

namespace velquarin::injection {

// Connections opened by this code are registered for as long as they are open.
void trapX11Errors(Display* display);
void untrapX11Errors(Display* display);

// Waits for the server to handle every request sent so far and tells whether
// any of them failed since the previous call.
bool x11RequestsFailed(Display* display);

}  // namespace velquarin::injection
