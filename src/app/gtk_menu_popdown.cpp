// Closes a popup menu that GTK is showing, so that a shutdown asked for while
// the tray menu is open is not held up until the user closes it. GTK is in
// the process through the toolkit; its function is looked up there rather
// than linked, as the build has no GTK development files of its own.
#include "app/tray_icon.h"

#include <dlfcn.h>

#include <wx/menu.h>

namespace velquarin::app {

void popDownMenu(wxMenu& menu) {
  using PopDown = void (*)(void* gtkMenu);
  static const auto popDown = reinterpret_cast<PopDown>(dlsym(RTLD_DEFAULT, "gtk_menu_popdown"));
  if (popDown && menu.m_menu) popDown(menu.m_menu);
}

}  // namespace velquarin::app
