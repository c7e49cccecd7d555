/*
 * Keeps a process-wide list of the X connections used for synthetic input, guarded by one mutex.
 * Each entry records the server string and resource-id base at registration, so lookups compare
 * stored values and only the caller's display is queried.
 */
#include "injection/own_x_connections.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

// Last, for the connection's resource-id base, which Xlib.h keeps opaque;
// it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace velquarin::injection {
namespace {

std::mutex connectionsMutex;
struct Connection {
  Display* display;
  std::string server;
  XID resourceBase;
};

// A function-local static, built on first use.
std::vector<Connection>& connections() {
  static std::vector<Connection> list;
  return list;
}

}  // namespace

XID clientResourceBase(Display* display) { return display->resource_base; }

void addSyntheticInputConnection(Display* display) {
  std::lock_guard lock(connectionsMutex);
  // The server name and the resource base are copied when the connection is added.
  connections().push_back({display, DisplayString(display), clientResourceBase(display)});
}

void removeSyntheticInputConnection(Display* display) {
  std::lock_guard lock(connectionsMutex);
  auto& list = connections();
  // Removes every entry for the display, including any duplicate added twice.
  list.erase(
      std::remove_if(list.begin(), list.end(), [display](const Connection& entry) { return entry.display == display; }),
      list.end());
}

// The server string is compared too, so the same base on another server does not match; it is read
// before the lock is taken.
bool isSyntheticInputClient(Display* sameServer, XID resourceBase) {
  const std::string server = DisplayString(sameServer);
  std::lock_guard lock(connectionsMutex);
  const auto& list = connections();
  return std::any_of(list.begin(), list.end(), [&](const Connection& entry) {
    return entry.resourceBase == resourceBase && entry.server == server;
  });
}

}  // namespace velquarin::injection
