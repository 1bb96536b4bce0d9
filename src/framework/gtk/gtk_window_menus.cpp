// Menus that pages build, shown as GTK menus: the window's menu bar (with
// its accelerators bound in the window) and menus popped up over it.

#include <gtk/gtk.h>

#include <memory>

#include "framework/gtk/gtk_menus.h"
#include "framework/gtk/gtk_window.h"

namespace tavro::fw::gtk {

namespace {

// Puts page-built menus on a GTK window, either as a bar packed at the top of its box or as a
// popup at a point. The bar and its accelerator group are kept as data on the window object under
// these two keys, which is how a later call finds and removes the previous ones. Both paths fail
// once the window is destroyed, and wrap the click callback in a shared pointer inside a
// MenuTarget.
constexpr const char* kMenuBarKey = "tavro-menu-bar";
constexpr const char* kAccelGroupKey = "tavro-menu-accelerators";

}  // namespace

Result<void> GtkWebWindow::set_menu_bar(std::shared_ptr<MenuNode> menu, MenuClicked clicked) {
  if (destroyed_) return fail("the window is closed");
  GtkWindow* window = GTK_WINDOW(window_);
  if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window_), kMenuBarKey))) {
    // The key holds a plain pointer without a reference, so it is cleared as soon as the bar is
    // destroyed; otherwise the next call would destroy it again.
    gtk_widget_destroy(old);
    g_object_set_data(G_OBJECT(window_), kMenuBarKey, nullptr);
  }
  if (auto* old =
          static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(window_), kAccelGroupKey))) {
    // Detached first, because clearing the key drops the reference taken at creation.
    gtk_window_remove_accel_group(window, old);
    g_object_set_data(G_OBJECT(window_), kAccelGroupKey, nullptr);
  }
  // A null menu just removes the bar.
  if (!menu) return {};
  GtkAccelGroup* accelerators = gtk_accel_group_new();
  gtk_window_add_accel_group(window, accelerators);
  g_object_set_data_full(G_OBJECT(window_), kAccelGroupKey, accelerators, g_object_unref);
  MenuTarget target{view_, window, accelerators, std::make_shared<MenuClicked>(std::move(clicked))};
  GtkWidget* bar = gtk_menu_bar_new();
  fill_menu_shell(GTK_MENU_SHELL(bar), *menu, target);
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window_));
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  // Packing appends the bar after the page's widgets; position 0 moves it above them.
  gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  gtk_widget_show_all(bar);
  g_object_set_data(G_OBJECT(window_), kMenuBarKey, bar);
  return {};
}

Result<void> GtkWebWindow::popup_menu(std::shared_ptr<MenuNode> menu,
                                      std::optional<std::pair<double, double>> at,
                                      MenuClicked clicked) {
  if (destroyed_) return fail("the window is closed");
  if (!gtk_widget_get_visible(window_)) return fail("the window is hidden");
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return fail("the window is hidden");
  MenuTarget target{view_, GTK_WINDOW(window_), nullptr,
                    std::make_shared<MenuClicked>(std::move(clicked))};
  GtkWidget* popup = build_menu(*menu, target);
  gtk_menu_attach_to_widget(GTK_MENU(popup), window_, nullptr);
  release_when_hidden(GTK_MENU(popup));
  // Without a given point or a pointer device, the menu opens at the window's origin.
  GdkRectangle point{0, 0, 1, 1};
  if (at) {
    // Fractions are cut off: 10.9 becomes 10.
    point.x = static_cast<int>(at->first);
    point.y = static_cast<int>(at->second);
  } else {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) {
      gdk_window_get_device_position(gdk, pointer, &point.x, &point.y, nullptr);
    }
  }
  gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &point, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, nullptr);
  return {};
}

}  // namespace tavro::fw::gtk
