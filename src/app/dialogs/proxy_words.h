// How the dialogs name the proxy that a request could not get through, so
// that a user behind one is pointed at it rather than at the network.
#pragma once

#include <string>

#include "core/http_client.h"

namespace velquarin::app {

// "the proxy 127.0.0.1:3128 (from https_proxy) could not be reached", "… did
// not answer" for one that took the connection and stayed silent, "… refused
// the tunnel (HTTP 403)", "… asks for a user name and password (HTTP 407)":
// the words the WebSocket client uses too.
std::string proxyTroubleText(const core::ProxyTrouble& trouble);

}  // namespace velquarin::app
