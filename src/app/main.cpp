#include "app/velquarin_app.h"
#include "core/http_client.h"

wxIMPLEMENT_APP_NO_MAIN(velquarin::app::VelquarinApp);

int main(int argc, char** argv) {
  // The network libraries must be set up before the toolkit or the program
  // starts any thread.
  const velquarin::core::HttpClientLifetime network;
  return wxEntry(argc, argv);
}
