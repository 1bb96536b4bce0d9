#pragma once

// GTK menus made from a page's menu tree, for the window and the tray.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "framework/menu_model.h"

namespace tavro::fw::gtk {

struct MenuTarget {
  WebKitWebView* view = nullptr;          // where editing items act; none: they do nothing
  GtkWindow* window = nullptr;            // what "CloseWindow" and "Quit" close
  GtkAccelGroup* accelerators = nullptr;  // where accelerators are bound; none: shown only
  std::shared_ptr<MenuClicked> clicked;
};

// The items of `menu` appended to `shell`.
void fill_menu_shell(GtkMenuShell* shell, const MenuNode& menu, const MenuTarget& target);
// A new GtkMenu of the items of `menu` (floating).
GtkWidget* build_menu(const MenuNode& menu, const MenuTarget& target);
// Destroys a popped-up menu once it has gone.
void release_when_hidden(GtkMenu* menu);

}  // namespace tavro::fw::gtk
