// A small GTK window for the tests of input and window reading: a label, a text entry, a
// password entry and a scrollable list. It reports on its standard output, one line each:
//   "ready"                    once it is shown and has the focus
//   "entry X Y W H"            where the text entry lies on the screen
//   "list X Y W H"             where the scrollable list lies on the screen
//   "text {entry text}"        every change of the entry's text
//   "click"                    every mouse button press on the entry
//   "scroll {position}"        every change of the list's scroll position
// Arguments: the window's title (default "Sample notes") and the entry's first text.
#include <gtk/gtk.h>
#include <stdio.h>

namespace {

void report_bounds(const char* what, GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0, y = 0, origin_x = 0, origin_y = 0;
  gtk_widget_translate_coordinates(widget, top, 0, 0, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
  GtkAllocation size;
  gtk_widget_get_allocation(widget, &size);
  printf("%s %d %d %d %d\n", what, origin_x + x, origin_y + y, size.width, size.height);
}

struct Widgets {
  GtkWidget* entry;
  GtkWidget* list;
  bool reported = false;
};

gboolean on_focus(GtkWidget*, GdkEvent*, gpointer data) {
  auto* widgets = static_cast<Widgets*>(data);
  if (widgets->reported) return FALSE;
  widgets->reported = true;
  report_bounds("entry", widgets->entry);
  report_bounds("list", widgets->list);
  printf("ready\n");
  return FALSE;
}

void on_text(GtkEditable* entry, gpointer) {
  printf("text %s\n", gtk_entry_get_text(GTK_ENTRY(entry)));
}

// A window manager may hold a click back until it has focused the window, while keys go on:
// tests wait for this before they type.
gboolean on_click(GtkWidget*, GdkEventButton*, gpointer) {
  printf("click\n");
  return FALSE;
}

void on_scroll(GtkAdjustment* adjustment, gpointer) {
  printf("scroll %.0f\n", gtk_adjustment_get_value(adjustment));
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  g_set_prgname("samplewindow");
  gtk_init(&argc, &argv);
  gdk_set_program_class("Sample Window");
  const char* title = argc > 1 ? argv[1] : "Sample notes";

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 420);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Quarterly budget review"), FALSE, FALSE, 0);

  GtkWidget* entry = gtk_entry_new();
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  if (argc > 2) gtk_entry_set_text(GTK_ENTRY(entry), argv[2]);
  g_signal_connect(entry, "changed", G_CALLBACK(on_text), nullptr);
  g_signal_connect(entry, "button-press-event", G_CALLBACK(on_click), nullptr);

  GtkWidget* password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
  gtk_entry_set_text(GTK_ENTRY(password), "hunter2-secret");
  gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);

  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_size_request(scrolled, -1, 200);
  GtkWidget* rows = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  for (int i = 1; i <= 200; ++i) {
    char text[32];
    snprintf(text, sizeof text, "Row %d", i);
    gtk_box_pack_start(GTK_BOX(rows), gtk_label_new(text), FALSE, FALSE, 2);
  }
  gtk_container_add(GTK_CONTAINER(scrolled), rows);
  gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);
  g_signal_connect(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled)),
                   "value-changed", G_CALLBACK(on_scroll), nullptr);

  Widgets widgets{entry, scrolled};
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), &widgets);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}
