#include "shell/gtk/tray_gtk.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fstream>

#include "platform/folders.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/runtime_folder.h"

namespace tolvy::shell::gtk {
namespace {

constexpr const char* kItemKey = "tolvy-item";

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
          AppIndicator* indicator)
      : shell_(shell),
        settings_(std::move(settings)),
        menu_(std::move(menu)),
        indicator_(indicator) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_->menu()));
    for (GList* child = children; child != nullptr; child = child->next) {
      g_signal_connect(child->data, "activate", G_CALLBACK(on_activate), this);
    }
    g_list_free(children);
  }
  ~GtkTray() override {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_->menu()));
    for (GList* child = children; child != nullptr; child = child->next) {
      g_signal_handlers_disconnect_by_data(child->data, this);
    }
    g_list_free(children);
    g_object_unref(indicator_);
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

 private:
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
};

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
  AppIndicator* indicator = app_indicator_new_with_path(
      settings.id.c_str(), "tolvy", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder->c_str());
  if (indicator == nullptr) return fail("the tray icon could not be made");
  // Tray hosts show the title as the icon's tooltip.
  app_indicator_set_title(indicator, settings.tooltip.c_str());
  app_indicator_set_menu(indicator, menu->menu());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return std::shared_ptr<Tray>(
      std::make_shared<GtkTray>(shell, std::move(settings), std::move(menu), indicator));
}

}  // namespace tolvy::shell::gtk
