// The X connections through which this process sends synthetic input. The
// user-input monitor tells the program's own keystrokes from the user's by the
// client that sent them, known to it by the client's resource-id base.
#pragma once

#include <X11/Xlib.h>

namespace velquarin::injection {

// The resource-id base the server gave the connection.
XID clientResourceBase(Display* display);

void addSyntheticInputConnection(Display* display);
void removeSyntheticInputConnection(Display* display);
// True when `resourceBase` (a client's resource-id base, as the X server
// reports it) belongs to one of the connections above that lead to the same
// server as `sameServer`.
bool isSyntheticInputClient(Display* sameServer, XID resourceBase);

}  // namespace velquarin::injection
