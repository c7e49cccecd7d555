// The desktop's own proxy settings, for connections the environment says
// nothing about: GNOME's (org.gnome.system.proxy: none, manual, automatic
// with a PAC address), KDE's (kioslaverc), and the PAC file or WPAD they
// name, with their ignore lists. libproxy reads them and runs the PAC file.
#pragma once

#include <string>

#include "core/proxy_environment.h"

namespace velquarin::core {

enum class ProxyDesktop { none, gnome, kde };

// Which desktop's settings apply: GNOME when XDG_CURRENT_DESKTOP lists it
// (desktops built on GNOME list themselves with it) or GNOME's own session
// markers say so; KDE when it lists KDE or KDE_FULL_SESSION is set; else none.
ProxyDesktop proxyDesktop(const EnvironmentLookup& lookup);

// Where a route from these settings comes from: "PAC" when they name a PAC
// file or WPAD, else "GNOME" or "KDE".
std::string desktopProxySource(ProxyDesktop desktop, const EnvironmentLookup& lookup);

// libproxy knows a GNOME session only from DESKTOP_SESSION "gnome" (or
// GNOME_DESKTOP_SESSION_ID), a KDE one only from KDE_FULL_SESSION: when the
// program's rule finds a desktop that those markers miss ("gnome-xorg"), it
// sets the marker. Changes the environment, so it runs before any thread
// (initHttpClient).
void prepareDesktopProxy();

// The desktop's route for `url` (an http or https URL): the first entry of
// libproxy's answer. Blocks for as long as the settings or a PAC file take;
// throws std::runtime_error when the answer cannot be used.
ProxyRoute desktopProxyRoute(const std::string& url, ProxyDesktop desktop, const std::string& source);

}  // namespace velquarin::core
