// Ends the dialogs GTK is running on its own (a message box runs
// gtk_dialog_run, a loop the toolkit's exit request does not end), so that a
// shutdown is not held up until the user closes them. As for the menu, GTK's
// functions are looked up in the process rather than linked.
#include "app/velquarin_app.h"

#include <dlfcn.h>

namespace velquarin::app {

namespace {

// GLib's doubly linked list node, as gtk_window_list_toplevels returns it.
struct GListNode {
  void* data;
  GListNode* next;
  GListNode* prev;
};

constexpr int kGtkResponseDeleteEvent = -4;

template <class Function>
Function gtkFunction(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_DEFAULT, name));
}

}  // namespace

void closeToolkitDialogs() {
  using ListToplevels = GListNode* (*)();
  using ListFree = void (*)(GListNode*);
  using DialogType = unsigned long (*)();
  using InstanceIsA = int (*)(void* instance, unsigned long type);
  using Respond = void (*)(void* dialog, int response);
  static const auto listToplevels = gtkFunction<ListToplevels>("gtk_window_list_toplevels");
  static const auto listFree = gtkFunction<ListFree>("g_list_free");
  static const auto dialogType = gtkFunction<DialogType>("gtk_dialog_get_type");
  static const auto isA = gtkFunction<InstanceIsA>("g_type_check_instance_is_a");
  static const auto respond = gtkFunction<Respond>("gtk_dialog_response");
  if (!listToplevels || !listFree || !dialogType || !isA || !respond) return;
  GListNode* windows = listToplevels();
  const unsigned long type = dialogType();
  for (GListNode* node = windows; node; node = node->next) {
    if (node->data && isA(node->data, type)) respond(node->data, kGtkResponseDeleteEvent);
  }
  listFree(windows);
}

}  // namespace velquarin::app
