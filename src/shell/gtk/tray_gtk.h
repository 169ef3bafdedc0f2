// The tray on GTK: a GtkMenu shown by a StatusNotifier icon, or by an icon of the X11 system tray
// where no StatusNotifier host runs.
#pragma once

#include <memory>
#include <vector>

#include "shell/shell.h"

namespace tolvy::shell::gtk {

class GtkShell;

Result<std::shared_ptr<Menu>> make_gtk_menu(std::vector<MenuItem> items);
Result<std::shared_ptr<Tray>> make_gtk_tray(GtkShell& shell, TraySettings settings,
                                            const Context& context);

}  // namespace tolvy::shell::gtk
