// A GTK 3 text field for tests: one window with a GtkEntry that takes the
// keyboard focus. GTK reads the keymap through XKB and types through its
// input-method context, as the user's editors and chat windows do, so what
// arrives here is what they would show.
//
// The protocol on stdin/stdout is the test window's (see
// velquarin_test_window.cpp): "ready <window id> <pid>", then "text",
// "clear" and "focus". Every answer is given after a round trip to the server
// and once GTK has handled every event queued before it.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

GtkWidget* window = nullptr;
GtkWidget* entry = nullptr;
std::string command;

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

void reply(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

Display* xDisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }
Window xWindow() { return gdk_x11_window_get_xid(gtk_widget_get_window(window)); }

void catchUp() {
  // Twice: handling the first batch of events may ask the server for more
  // (a keymap that changed is read again).
  for (int round = 0; round < 2; ++round) {
    XSync(xDisplay(), False);
    while (gtk_events_pending()) gtk_main_iteration();
  }
}

void takeFocus() {
  gtk_window_present(GTK_WINDOW(window));
  XSetInputFocus(xDisplay(), xWindow(), RevertToPointerRoot, CurrentTime);
  gtk_widget_grab_focus(entry);
  catchUp();
}

void handle(const std::string& line) {
  catchUp();
  if (line == "text") {
    reply("text " + hex(gtk_entry_get_text(GTK_ENTRY(entry))));
  } else if (line == "clear") {
    gtk_entry_set_text(GTK_ENTRY(entry), "");
    reply("ok");
  } else if (line == "focus") {
    takeFocus();
    reply("ok");
  } else {
    reply("unknown");
  }
}

gboolean onStdin(GIOChannel*, GIOCondition, gpointer) {
  char chunk[256];
  const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
  if (got <= 0) {
    gtk_main_quit();
    return FALSE;
  }
  command.append(chunk, static_cast<std::size_t>(got));
  for (auto newline = command.find('\n'); newline != std::string::npos; newline = command.find('\n')) {
    const std::string line = command.substr(0, newline);
    command.erase(0, newline + 1);
    handle(line);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("velquarin_test_gtk_field: cannot open the display\n", stderr);
    return 1;
  }
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "velquarin test field");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 60);
  entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  while (!gtk_widget_get_mapped(window)) gtk_main_iteration();
  // The keymap is read now, as a client that has been running a while has.
  gdk_keymap_get_for_display(gdk_display_get_default());
  takeFocus();
  while (!gtk_widget_has_focus(entry) || !gtk_window_has_toplevel_focus(GTK_WINDOW(window))) {
    gtk_main_iteration();
  }
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onStdin, nullptr);
  reply("ready " + std::to_string(xWindow()) + " " + std::to_string(getpid()));
  gtk_main();
  return 0;
}
