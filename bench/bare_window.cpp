// The baseline of bench/startup: a stock WebKitGTK window of the program's size showing the same
// page files straight from disk, with nothing of the program's own (no bridge, no settings, no
// environment). Usage: bare_window PAGE_DIR [--text-box]
// --text-box puts a plain text box over the page once it has loaded and gives it the focus, so
// that its caret blinks: the stock cost of what the program's report dialog shows.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Where the report dialog's text box lies, without a layer of its own.
constexpr const char* kTextBoxScript =
    "const box = document.createElement('textarea');"
    "box.rows = 5;"
    "box.style.cssText = 'position: fixed; z-index: 10; top: 258px; left: calc(50% - 261px);"
    " width: 522px';"
    "document.body.appendChild(box);"
    "box.focus();";

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_evaluate_javascript(view, kTextBoxScript, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  bool text_box = argc == 3 && std::strcmp(argv[2], "--text-box") == 0;
  if (argc != 2 && !text_box) {
    std::fprintf(stderr, "usage: %s PAGE_DIR [--text-box]\n", argv[0]);
    return 2;
  }
  char* dir = realpath(argv[1], nullptr);
  if (!dir) {
    std::perror(argv[1]);
    return 2;
  }
  std::string index = std::string(dir) + "/index.html";
  std::free(dir);
  gchar* uri = g_filename_to_uri(index.c_str(), nullptr, nullptr);

  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK window");
  gtk_window_set_default_size(GTK_WINDOW(window), 920, 780);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* view = webkit_web_view_new();
  if (text_box) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
