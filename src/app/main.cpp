#include <cstdlib>

#include "app/velquarin_app.h"
#include "core/http_client.h"

wxIMPLEMENT_APP_NO_MAIN(velquarin::app::VelquarinApp);

int main(int argc, char** argv) {
  // The network libraries must be set up before the toolkit or the program
  // starts any thread.
  const velquarin::core::HttpClientLifetime network;
  // Typing, the focused window and the tray icon all go through X11. In a
  // Wayland session the toolkit would pick its Wayland backend, where a tray
  // icon cannot show; on XWayland it shows where the desktop's tray extension
  // hosts it. A backend the user chose is kept.
  if (std::getenv("DISPLAY") != nullptr && std::getenv("GDK_BACKEND") == nullptr) setenv("GDK_BACKEND", "x11", 0);
  const int status = wxEntry(argc, argv);
  // -1: the start-up ended before the event loop (the toolkit did not start,
  // or OnInit said no), which has said why on standard error.
  return status == -1 ? velquarin::app::startupEndStatus() : status;
}
