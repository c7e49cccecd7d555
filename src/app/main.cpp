#include "app/velquarin_app.h"

wxIMPLEMENT_APP(velquarin::app::VelquarinApp);
