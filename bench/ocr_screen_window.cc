// Windows of known text for the recognition benchmark, as the toolkit and the web engine draw
// them:
//   ocr_screen_window dialog TITLE X Y PRIMARY SECONDARY   a question dialog with Cancel and OK
//   ocr_screen_window page TITLE X Y W H HTML_FILE           a web page
//   ocr_screen_window text TITLE X Y W H TEXT_FILE           a window of text, as an editor shows
//   it
// The title is set once the window is drawn (for the page: once it has loaded), so that a
// caller waiting for the title sees the finished window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string title;

gboolean set_title(gpointer window) {
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  return G_SOURCE_REMOVE;
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // Half a second more for the last paint.
  if (event == WEBKIT_LOAD_FINISHED) {
    g_timeout_add(500, set_title, gtk_widget_get_toplevel(GTK_WIDGET(view)));
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: ocr_screen_window dialog TITLE X Y PRIMARY SECONDARY\n"
               "       ocr_screen_window page TITLE X Y W H HTML_FILE\n"
               "       ocr_screen_window text TITLE X Y W H TEXT_FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 5) return usage();
  const std::string kind = argv[1];
  title = argv[2];
  const int x = std::atoi(argv[3]), y = std::atoi(argv[4]);
  GtkWidget* window = nullptr;
  if (kind == "dialog" && argc == 7) {
    window = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                    GTK_BUTTONS_OK_CANCEL, "%s", argv[5]);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(window), "%s", argv[6]);
    g_signal_connect(window, "response", G_CALLBACK(gtk_main_quit), nullptr);
    g_timeout_add(500, set_title, window);
  } else if (kind == "page" && argc == 8) {
    gchar* html = nullptr;
    if (!g_file_get_contents(argv[7], &html, nullptr, nullptr)) return usage();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[5]), std::atoi(argv[6]));
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, nullptr);
    g_free(html);
  } else if (kind == "text" && argc == 8) {
    gchar* text = nullptr;
    if (!g_file_get_contents(argv[7], &text, nullptr, nullptr)) return usage();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[5]), std::atoi(argv[6]));
    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(view), 8);
    gtk_text_view_set_top_margin(GTK_TEXT_VIEW(view), 8);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text, -1);
    g_free(text);
    gtk_container_add(GTK_CONTAINER(scrolled), view);
    gtk_container_add(GTK_CONTAINER(window), scrolled);
    g_timeout_add(500, set_title, window);
  } else {
    return usage();
  }
  gtk_window_set_title(GTK_WINDOW(window), "loading");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_window_move(GTK_WINDOW(window), x, y);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
