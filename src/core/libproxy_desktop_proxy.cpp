/*
 * Works out which desktop, GNOME, KDE or neither, governs the proxy settings, says where its proxy
 * comes from, and asks libproxy for a URL's proxy. proxyDesktop reads XDG_CURRENT_DESKTOP first
 * and falls back to the older session variables only when that is unset or empty.
 * prepareDesktopProxy sets those session variables in the process environment to match what was
 * found. desktopProxyRoute then queries one process-wide libproxy factory under a mutex and turns
 * its first answer into a ProxyRoute through parseProxyUrl.
 */
#include <gio/gio.h>
#include <proxy.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "core/desktop_proxy.h"

namespace velquarin::core {
namespace {

// ASCII-only lowering that does not depend on the locale, so every byte outside A to Z, UTF-8
// included, passes unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out;
  for (char c : text) out += lower(c);
  return out;
}

// Whether a colon-separated list such as "ubuntu:GNOME" has an entry that equals name once
// lowered; name must already be lower case. A null list gives false, and an empty entry (as in
// "a::b") never matches a non-empty name.
bool listsDesktop(const char* desktops, std::string_view name) {
  if (desktops == nullptr) return false;
  std::string_view rest = desktops;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string entry = lowered(rest.substr(0, colon));
    if (entry == name) return true;
    // find gave npos, so substr took all of rest and that was the last entry; a trailing colon
    // empties rest and ends the loop instead.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// An unset variable and an empty one count alike.
bool isSet(const EnvironmentLookup& lookup, const char* name) {
  const char* value = lookup(name);
  return value != nullptr && *value != '\0';
}

// Unlike listsDesktop, DESKTOP_SESSION must be exactly "gnome" or "gnome-wayland", case-sensitive.
bool libproxySeesGnome(const EnvironmentLookup& lookup) {
  const char* session = lookup("DESKTOP_SESSION");
  return isSet(lookup, "GNOME_DESKTOP_SESSION_ID") ||
         (session != nullptr && (std::string_view(session) == "gnome" || std::string_view(session) == "gnome-wayland"));
}

// GNOME's proxy mode, or empty when its settings are not installed.
std::string gnomeProxyMode() {
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  if (schemas == nullptr) return {};
  // Looking the schema up first means a missing schema yields an empty string rather than a
  // GSettings object made for it; TRUE also searches the source's parents.
  GSettingsSchema* schema = g_settings_schema_source_lookup(schemas, "org.gnome.system.proxy", TRUE);
  if (schema == nullptr) return {};
  GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
  gchar* mode = g_settings_get_string(settings, "mode");
  // g_settings_get_string hands over ownership, hence the g_free.
  std::string result = mode != nullptr ? mode : "";
  g_free(mode);
  g_object_unref(settings);
  g_settings_schema_unref(schema);
  return result;
}

// KDE's proxy type from kioslaverc: 1 manual, 2 a PAC address, 3 WPAD, 4 the
// environment; 0 or nothing for none.
int kdeProxyType(const EnvironmentLookup& lookup) {
  // XDG_CONFIG_HOME when non-empty, else $HOME/.config; with neither there is no file to read and
  // the type is 0.
  std::string folder;
  if (isSet(lookup, "XDG_CONFIG_HOME")) {
    folder = lookup("XDG_CONFIG_HOME");
  } else if (isSet(lookup, "HOME")) {
    folder = std::string(lookup("HOME")) + "/.config";
  } else {
    return 0;
  }
  std::ifstream file(folder + "/kioslaverc");
  std::string line;
  bool inGroup = false;
  while (std::getline(file, line)) {
    // Any line opening with '[' starts a group, so a later group switches inGroup off again.
    if (!line.empty() && line.front() == '[') {
      inGroup = line.rfind("[Proxy Settings]", 0) == 0;
    } else if (inGroup && line.rfind("ProxyType=", 0) == 0) {
      // 10 is the length of "ProxyType="; the first such line wins, and atoi turns text that is
      // not a number into 0, the same as none.
      return std::atoi(line.c_str() + 10);
    }
  }
  return 0;
}

std::mutex& factoryMutex() {
  static std::mutex mutex;
  return mutex;
}

// One factory for the process, made at the first lookup and kept: its
// modules (JavaScriptCore among them) are never unloaded while threads run.
pxProxyFactory* factory() {
  // A static local is initialised once even when threads race; a null result also stays for the
  // whole process, so every later lookup throws.
  static pxProxyFactory* const made = px_proxy_factory_new();
  return made;
}

}  // namespace

// GNOME is checked first, so "KDE:GNOME" gives gnome. A set value naming some other desktop gives
// none without trying the fallbacks.
ProxyDesktop proxyDesktop(const EnvironmentLookup& lookup) {
  const char* desktops = lookup("XDG_CURRENT_DESKTOP");
  if (listsDesktop(desktops, "gnome")) return ProxyDesktop::gnome;
  if (listsDesktop(desktops, "kde")) return ProxyDesktop::kde;
  if (desktops == nullptr || *desktops == '\0') {
    if (libproxySeesGnome(lookup)) return ProxyDesktop::gnome;
    if (isSet(lookup, "KDE_FULL_SESSION")) return ProxyDesktop::kde;
  }
  return ProxyDesktop::none;
}

std::string desktopProxySource(ProxyDesktop desktop, const EnvironmentLookup& lookup) {
  // Only GNOME's "auto" mode counts as PAC; any other mode, including the empty string when the
  // schema is missing, reports "GNOME".
  if (desktop == ProxyDesktop::gnome) return gnomeProxyMode() == "auto" ? "PAC" : "GNOME";
  if (desktop == ProxyDesktop::kde) {
    const int type = kdeProxyType(lookup);
    // Types 2 and 3 both end in a PAC script; 0, 1, 4 and unknown numbers all report "KDE".
    return type == 2 || type == 3 ? "PAC" : "KDE";
  }
  return {};
}

void prepareDesktopProxy() {
  switch (proxyDesktop(processEnvironment)) {
    case ProxyDesktop::gnome:
      // The last argument 0 leaves a value that is already there; the variable is only written
      // when neither older GNOME variable already gives GNOME away.
      if (!libproxySeesGnome(processEnvironment)) ::setenv("GNOME_DESKTOP_SESSION_ID", "this-is-deprecated", 0);
      break;
    case ProxyDesktop::kde: ::setenv("KDE_FULL_SESSION", "true", 0); break;
    case ProxyDesktop::none: break;
  }
}

// Only the first entry libproxy returns is used.
ProxyRoute desktopProxyRoute(const std::string& url, ProxyDesktop desktop, const std::string& source) {
  ProxyRoute direct;
  direct.source = source;
  if (desktop == ProxyDesktop::none) return direct;
  std::string first;
  {
    // The lock covers both making the factory and querying it, so one query runs at a time.
    std::lock_guard lock(factoryMutex());
    pxProxyFactory* proxies = factory();
    if (proxies == nullptr) throw std::runtime_error("libproxy could not start");
    char** answer = px_proxy_factory_get_proxies(proxies, url.c_str());
    // Copied before the list is freed.
    if (answer != nullptr && answer[0] != nullptr) first = answer[0];
    px_proxy_factory_free_proxies(answer);
  }
  if (first.empty() || first.rfind("direct://", 0) == 0) return direct;
  // GNOME's SOCKS host comes back as "socks://"; libcurl spells it socks5.
  if (first.rfind("socks://", 0) == 0) first = "socks5://" + first.substr(8);
  // A first entry that parseProxyUrl rejects throws rather than falling back to a direct route.
  auto route = parseProxyUrl(first, source);
  if (!route) throw std::runtime_error("an entry that is not a proxy address");
  return *route;
}

}  // namespace velquarin::core
