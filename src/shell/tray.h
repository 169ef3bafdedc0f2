// The notification-area icon and its menu.
//
// Thread: event loop only, every method.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tolvy::shell {

class AppHandle;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

// A menu built from its items; a tray icon shows it.
class Menu {
 public:
  virtual ~Menu() = default;
  virtual const std::vector<MenuItem>& items() const = 0;
};

// Called with the identifier of the chosen item.
using TrayMenuHandler = std::function<void(AppHandle& app, std::string_view item)>;

struct TraySettings {
  std::string id;
  std::string tooltip;
  std::shared_ptr<Menu> menu;
  TrayMenuHandler on_menu_event;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual const std::string& id() const = 0;
  virtual const std::string& tooltip() const = 0;
  // The menu as the toolkit holds it, read back from its widgets.
  virtual std::vector<MenuItem> menu_items() const = 0;
  // Chooses an item as a click would; false when the menu has no such item.
  virtual bool activate(std::string_view item) = 0;
  // Gives an item a new text; false when the menu has no such item.
  virtual bool set_item_text(std::string_view item, std::string_view text) = 0;
};

}  // namespace tolvy::shell
