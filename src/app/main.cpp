#include "app/velquarin_app.h"
#include "core/http_client.h"

wxIMPLEMENT_APP_NO_MAIN(velquarin::app::VelquarinApp);

int main(int argc, char** argv) {
  // The network libraries must be set up before the toolkit or the program
  // starts any thread.
  const velquarin::core::HttpClientLifetime network;
  const int status = wxEntry(argc, argv);
  // -1: the start-up ended before the event loop (the toolkit did not start,
  // or OnInit said no), which has said why on standard error.
  return status == -1 ? velquarin::app::startupEndStatus() : status;
}
