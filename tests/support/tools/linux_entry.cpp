// A small GTK window with one text entry, the other side of the desktop
// tests: it takes pasted and typed text, and it writes its entry's text to a
// file on every change so that a test sees what arrived.
//
//   linux_entry --title T --out FILE [--password] [--placeholder P] [--name N] [--text T]

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

struct Options {
  std::string title = "linux entry";
  std::string out;
  std::string placeholder;
  std::string name;
  std::string text;
  bool password = false;
};

void write_text(GtkEditable* editable, gpointer data) {
  const auto* options = static_cast<const Options*>(data);
  if (options->out.empty()) return;
  std::string tmp = options->out + ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << gtk_entry_get_text(GTK_ENTRY(editable));
  }
  std::rename(tmp.c_str(), options->out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  Options options;
  for (int i = 1; i < argc; ++i) {
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (!std::strcmp(argv[i], "--title")) options.title = next();
    else if (!std::strcmp(argv[i], "--out")) options.out = next();
    else if (!std::strcmp(argv[i], "--placeholder")) options.placeholder = next();
    else if (!std::strcmp(argv[i], "--name")) options.name = next();
    else if (!std::strcmp(argv[i], "--text")) options.text = next();
    else if (!std::strcmp(argv[i], "--password")) options.password = true;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* entry = gtk_entry_new();
  if (options.password) gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  if (!options.placeholder.empty()) gtk_entry_set_placeholder_text(GTK_ENTRY(entry), options.placeholder.c_str());
  if (!options.name.empty()) atk_object_set_name(gtk_widget_get_accessible(entry), options.name.c_str());
  gtk_entry_set_text(GTK_ENTRY(entry), options.text.c_str());
  g_signal_connect(entry, "changed", G_CALLBACK(write_text), &options);
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  write_text(GTK_EDITABLE(entry), &options);
  gtk_main();
  return 0;
}
