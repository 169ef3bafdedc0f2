// An icon in the X11 system tray, for tray hosts that speak only the XEMBED tray protocol.
//
// It lives on an X connection of its own, whose events the toolkit never sees: the toolkit's
// own embedded icon made GDK thaw a window it never froze when the host mapped it, a critical
// warning on every start. The icon docks with the tray's selection owner, docks again when a
// tray host starts or restarts, draws the application's icon at the size the host gives, and
// reports presses and the pointer's coming and going.
//
// Thread: event loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace tolvy::shell::gtk {

struct TrayPress {
  int button = 0;
  uint32_t time = 0;  // the X server's time of the press
  int x_root = 0;
  int y_root = 0;
};

struct X11TrayIconSettings {
  std::string display;  // the X display's name, as the toolkit opened it
  std::string icon_png;
  std::string title;  // the icon window's name, which some hosts show
  std::function<void(const TrayPress&)> on_press;
  // The pointer entered (true) or left the icon, at these root coordinates.
  std::function<void(bool inside, int x_root, int y_root)> on_hover;
};

class X11TrayIcon {
 public:
  // Fails when the display cannot be opened or the icon is no PNG image; a missing tray host
  // is no failure (the icon docks once one starts).
  static Result<std::unique_ptr<X11TrayIcon>> open(X11TrayIconSettings settings);
  virtual ~X11TrayIcon() = default;

  // The icon's window while a tray host holds it; 0 otherwise.
  virtual uint32_t docked_window() const = 0;
};

}  // namespace tolvy::shell::gtk
