#include "shell/gtk/tray_gtk.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "platform/folders.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/runtime_folder.h"
#include "shell/gtk/tray_x11.h"

namespace tolvy::shell::gtk {
namespace {

constexpr const char* kItemKey = "tolvy-item";
constexpr const char* kTrayKey = "tolvy-tray";
constexpr guint kTooltipDelayMs = 500;
constexpr int kPopupTurns = 100;  // a menu opens even while the toolkit never stops being busy

class GtkMenuModel final : public Menu {
 public:
  GtkMenuModel(GtkMenu* menu, std::vector<MenuItem> items)
      : menu_(menu), items_(std::move(items)) {}
  ~GtkMenuModel() override {
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }
  const std::vector<MenuItem>& items() const override { return items_; }
  GtkMenu* menu() const { return menu_; }

 private:
  GtkMenu* menu_;  // our reference
  std::vector<MenuItem> items_;
};

class GtkTray final : public Tray {
 public:
  GtkTray(GtkShell& shell, TraySettings settings, std::shared_ptr<GtkMenuModel> menu,
          AppIndicator* indicator, std::string icon_png)
      : shell_(shell),
        settings_(std::move(settings)),
        menu_(std::move(menu)),
        indicator_(indicator),
        icon_png_(std::move(icon_png)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_->menu()));
    for (GList* child = children; child != nullptr; child = child->next) {
      g_signal_connect(child->data, "activate", G_CALLBACK(on_activate), this);
    }
    g_list_free(children);
    g_object_set_data(G_OBJECT(indicator_), kTrayKey, this);
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(on_connection_changed), this);
  }
  ~GtkTray() override {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_->menu()));
    for (GList* child = children; child != nullptr; child = child->next) {
      g_signal_handlers_disconnect_by_data(child->data, this);
    }
    g_list_free(children);
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_set_data(G_OBJECT(indicator_), kTrayKey, nullptr);
    g_object_unref(indicator_);
    hide_icon();
  }

  const std::string& id() const override { return settings_.id; }
  const std::string& tooltip() const override { return settings_.tooltip; }

  std::vector<MenuItem> menu_items() const override {
    std::vector<MenuItem> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_->menu()));
    for (GList* child = children; child != nullptr; child = child->next) {
      GtkWidget* item = GTK_WIDGET(child->data);
      if (!GTK_IS_MENU_ITEM(item) || GTK_IS_SEPARATOR_MENU_ITEM(item)) continue;
      const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemKey));
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
      out.push_back({id != nullptr ? id : "", label != nullptr ? label : "",
                     gtk_widget_get_sensitive(item) != FALSE});
    }
    g_list_free(children);
    return out;
  }

  bool activate(std::string_view wanted) override {
    GtkWidget* found = item(wanted);
    if (found == nullptr) return false;
    gtk_menu_item_activate(GTK_MENU_ITEM(found));
    return true;
  }

  bool set_item_text(std::string_view wanted, std::string_view text) override {
    GtkWidget* found = item(wanted);
    if (found == nullptr) return false;
    gtk_menu_item_set_label(GTK_MENU_ITEM(found), std::string(text).c_str());
    return true;
  }

  // Shows the icon in the X11 system tray, for as long as no StatusNotifier host shows it.
  void show_icon() {
    if (own_icon_) return;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
    Result<std::unique_ptr<X11TrayIcon>> icon = X11TrayIcon::open({
        gdk_display_get_name(display),
        icon_png_,
        settings_.tooltip,
        [this](const TrayPress& press) { pop_up(press); },
        [this](bool inside, int x, int y) { hover(inside, x, y); },
    });
    if (!icon) {
      std::fprintf(stderr, "the tray icon cannot be shown: %s\n", icon.error().c_str());
      return;
    }
    own_icon_ = std::move(*icon);
  }

  void hide_icon() {
    hover(false, 0, 0);
    if (popup_idle_ != 0) g_source_remove(popup_idle_);
    popup_idle_ = 0;
    if (tooltip_ != nullptr) gtk_widget_destroy(tooltip_);
    tooltip_ = nullptr;
    own_icon_.reset();
  }

 private:
  // Either button opens the menu at the pointer, as the StatusNotifier hosts do.
  void pop_up(const TrayPress& press) {
    if (press.button != 1 && press.button != 3) return;
    hover(false, 0, 0);
    // The press came on our own connection, ahead of what the toolkit's has yet to handle: the
    // end of the menu's last showing, whose late word would end the new grab. So the menu
    // opens once the toolkit has handled all it had (a few turns of the loop at most).
    gdk_display_sync(gdk_display_get_default());
    press_ = press;
    popup_turns_ = 0;
    if (popup_idle_ == 0) {
      popup_idle_ = g_idle_add(
          [](gpointer data) -> gboolean {
            auto* self = static_cast<GtkTray*>(data);
            if (gtk_events_pending() && ++self->popup_turns_ < kPopupTurns)
              return G_SOURCE_CONTINUE;
            self->popup_idle_ = 0;
            self->show_menu(self->press_);
            return G_SOURCE_REMOVE;
          },
          this);
    }
  }

  void show_menu(const TrayPress& press) {
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* root = gdk_get_default_root_window();
    int scale = gdk_window_get_scale_factor(root);
    // The toolkit has no event of its own to place the menu and take the pointer with: it gets
    // one made from ours.
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    event->button.window = GDK_WINDOW(g_object_ref(root));
    event->button.time = press.time;
    event->button.button = static_cast<guint>(press.button);
    event->button.x = event->button.x_root = static_cast<double>(press.x_root) / scale;
    event->button.y = event->button.y_root = static_cast<double>(press.y_root) / scale;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(display)));
    gtk_menu_popup_at_pointer(menu_->menu(), event);
    gdk_event_free(event);
  }

  // The tooltip shows after the pointer has rested on the icon for a moment.
  void hover(bool inside, int x, int y) {
    if (tooltip_timer_ != 0) g_source_remove(tooltip_timer_);
    tooltip_timer_ = 0;
    if (!inside) {
      if (tooltip_ != nullptr) gtk_widget_hide(tooltip_);
      return;
    }
    if (settings_.tooltip.empty()) return;
    tooltip_x_ = x;
    tooltip_y_ = y;
    tooltip_timer_ = g_timeout_add(
        kTooltipDelayMs,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkTray*>(data);
          self->tooltip_timer_ = 0;
          self->show_tooltip();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void show_tooltip() {
    if (tooltip_ == nullptr) {
      tooltip_ = gtk_window_new(GTK_WINDOW_POPUP);
      gtk_window_set_type_hint(GTK_WINDOW(tooltip_), GDK_WINDOW_TYPE_HINT_TOOLTIP);
      gtk_style_context_add_class(gtk_widget_get_style_context(tooltip_), "tooltip");
      GtkWidget* label = gtk_label_new(settings_.tooltip.c_str());
      gtk_widget_set_margin_start(label, 6);
      gtk_widget_set_margin_end(label, 6);
      gtk_widget_set_margin_top(label, 4);
      gtk_widget_set_margin_bottom(label, 4);
      gtk_container_add(GTK_CONTAINER(tooltip_), label);
      gtk_widget_show(label);
    }
    // Below the pointer, or above it near the monitor's bottom edge; inside the monitor.
    GdkDisplay* display = gdk_display_get_default();
    int scale = gdk_window_get_scale_factor(gdk_get_default_root_window());
    int x = tooltip_x_ / scale;
    int y = tooltip_y_ / scale;
    GdkRectangle area{x, y, 1, 1};
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y)) {
      gdk_monitor_get_geometry(monitor, &area);
    }
    GtkRequisition size{};
    gtk_widget_get_preferred_size(tooltip_, nullptr, &size);
    int left =
        std::clamp(x - size.width / 2, area.x, std::max(area.x, area.x + area.width - size.width));
    int top = y + 20;
    if (top + size.height > area.y + area.height) top = std::max(area.y, y - 8 - size.height);
    gtk_window_move(GTK_WINDOW(tooltip_), left, top);
    gtk_widget_show(tooltip_);
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    if (connected) static_cast<GtkTray*>(data)->hide_icon();
  }

  GtkWidget* item(std::string_view wanted) const {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_->menu()));
    for (GList* child = children; child != nullptr; child = child->next) {
      const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(child->data), kItemKey));
      if (id != nullptr && wanted == id) found = GTK_WIDGET(child->data);
    }
    g_list_free(children);
    return found;
  }

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<GtkTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemKey));
    if (id != nullptr && self->settings_.on_menu_event)
      self->settings_.on_menu_event(self->shell_, id);
  }

  GtkShell& shell_;
  TraySettings settings_;
  std::shared_ptr<GtkMenuModel> menu_;
  AppIndicator* indicator_;
  std::string icon_png_;
  std::unique_ptr<X11TrayIcon> own_icon_;  // while no StatusNotifier host shows the indicator
  TrayPress press_;
  guint popup_idle_ = 0;
  int popup_turns_ = 0;
  GtkWidget* tooltip_ = nullptr;
  guint tooltip_timer_ = 0;
  int tooltip_x_ = 0;
  int tooltip_y_ = 0;
};

// Asked for where no StatusNotifier host shows the indicator.
GtkStatusIcon* own_fallback(AppIndicator* indicator) {
  auto* tray = static_cast<GtkTray*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
  if (tray != nullptr) tray->show_icon();
  return nullptr;
}

// An indicator that shows our own X11 tray icon where it would fall back to the toolkit's
// embedded one (whose mapping by the tray host makes GDK warn), and drops it once a
// StatusNotifier host shows the indicator.
GType indicator_type() {
  static GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "TolvyTrayIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* indicator = static_cast<AppIndicatorClass*>(klass);
        indicator->fallback = own_fallback;
        indicator->unfallback = [](AppIndicator*, GtkStatusIcon*) {};
      },
      sizeof(AppIndicator), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

// The indicator takes its icon from a file: the application's icon is written to the user's
// runtime folder.
Result<std::filesystem::path> icon_folder(const Context& context) {
  Result<std::filesystem::path> runtime = runtime_folder();
  if (!runtime) return runtime;
  std::filesystem::path folder = *runtime / (context.config.identifier + "-tray");
  Result<void> made = platform::create_private_folder(folder);
  if (!made) return made.failure();
  std::ofstream out(folder / "tolvy.png", std::ios::binary | std::ios::trunc);
  out.write(context.icon_png.data(), static_cast<std::streamsize>(context.icon_png.size()));
  out.close();
  if (!out) return fail("the tray icon cannot be written in " + folder.string());
  return folder;
}

}  // namespace

Result<std::shared_ptr<Menu>> make_gtk_menu(std::vector<MenuItem> items) {
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return fail("the toolkit could not make a menu");
  g_object_ref_sink(menu);
  for (const MenuItem& item : items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    g_object_set_data_full(G_OBJECT(widget), kItemKey, g_strdup(item.id.c_str()), g_free);
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }
  return std::shared_ptr<Menu>(std::make_shared<GtkMenuModel>(GTK_MENU(menu), std::move(items)));
}

Result<std::shared_ptr<Tray>> make_gtk_tray(GtkShell& shell, TraySettings settings,
                                            const Context& context) {
  auto menu = std::dynamic_pointer_cast<GtkMenuModel>(settings.menu);
  if (!menu) return fail("the tray needs a menu made by this shell");
  if (context.icon_png.empty()) return fail("the application has no icon");
  Result<std::filesystem::path> folder = icon_folder(context);
  if (!folder) return folder.failure();
  auto* indicator = static_cast<AppIndicator*>(
      g_object_new(indicator_type(), "id", settings.id.c_str(), "category", "ApplicationStatus",
                   "icon-name", "tolvy", "icon-theme-path", folder->c_str(), nullptr));
  if (indicator == nullptr) return fail("the tray icon could not be made");
  // Tray hosts show the title as the icon's tooltip.
  app_indicator_set_title(indicator, settings.tooltip.c_str());
  app_indicator_set_menu(indicator, menu->menu());
  auto tray = std::make_shared<GtkTray>(shell, std::move(settings), std::move(menu), indicator,
                                        context.icon_png);
  // Without a StatusNotifier host this asks for the fallback icon, which the tray now handles.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::shared_ptr<Tray>(std::move(tray));
}

}  // namespace tolvy::shell::gtk
