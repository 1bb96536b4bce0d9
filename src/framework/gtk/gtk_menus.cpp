/*
 * Turns a tree of menu nodes into GTK 3 widgets and routes their activation. build_menu and
 * build_item call each other, so nested submenus come out as nested GtkMenus sharing one
 * MenuTarget. An activated item either closes the window, runs an editing command in the web view,
 * or hands its node to the click callback shared by the whole tree.
 */
#include "framework/gtk/gtk_menus.h"

#include <string>

namespace tavro::fw::gtk {

namespace {

constexpr const char* kNodeKey = "tavro-menu-node";

// What one item's handler needs, owned by its signal connection. The node and callback are kept
// alive by shared ownership; the view and window are plain pointers and must outlive the item.
struct ItemData {
  std::shared_ptr<MenuNode> node;
  std::shared_ptr<MenuClicked> clicked;
  WebKitWebView* view;
  GtkWindow* window;
};

// Predefined items are dealt with here and never reach the click callback, even when they have no
// editing command.
void on_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  if (item->node->kind == MenuKind::Predefined) {
    const PredefinedItem predefined = item->node->predefined;
    if (predefined == PredefinedItem::CloseWindow || predefined == PredefinedItem::Quit) {
      // The only window: closing it ends the application.
      if (item->window) gtk_window_close(item->window);
      return;
    }
    const std::string editing(editing_command(predefined));
    if (!editing.empty() && item->view) {
      webkit_web_view_execute_editing_command(item->view, editing.c_str());
    }
    return;
  }
  // The pointer must be set for items that are not predefined; only the function it holds may be
  // empty.
  if (*item->clicked) (*item->clicked)(item->node);
}

// Returns a reference the caller must release, or null. Rows are packed RGBA: an image 32 pixels
// wide has a stride of 128 bytes.
GdkPixbuf* icon_pixbuf(const Image& image) {
  // The pixels are copied, so the pixbuf does not depend on the image staying alive.
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* full =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(bytes);
  if (!full) return nullptr;
  constexpr int kSide = 16;
  if (image.width == kSide && image.height == kSide) return full;
  // Proportions are not kept: 64 by 32 also becomes 16 by 16.
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, kSide, kSide, GDK_INTERP_BILINEAR);
  g_object_unref(full);
  return scaled;
}

void bind_accelerator(GtkWidget* item, const std::string& text, const MenuTarget& target) {
  auto parsed = parse_accelerator(text);
  if (!parsed) return;
  guint key = gdk_keyval_from_name(parsed->key.c_str());
  // Key names are case-sensitive, so a failed lookup is tried again in lower case: "SPACE" is
  // unknown, "space" is found.
  if (key == GDK_KEY_VoidSymbol || key == 0) {
    std::string lower = parsed->key;
    for (char& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    key = gdk_keyval_from_name(lower.c_str());
  }
  if (key == GDK_KEY_VoidSymbol || key == 0) return;
  // Shift is carried by the modifier mask alone, so "N" is bound as "n".
  key = gdk_keyval_to_lower(key);
  auto mods = GdkModifierType(
      (parsed->control ? GDK_CONTROL_MASK : 0) | (parsed->shift ? GDK_SHIFT_MASK : 0) |
      (parsed->alt ? GDK_MOD1_MASK : 0) | (parsed->super ? GDK_SUPER_MASK : 0));
  if (target.accelerators) {
    gtk_widget_add_accelerator(item, "activate", target.accelerators, key, mods, GTK_ACCEL_VISIBLE);
  } else if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item)); GTK_IS_ACCEL_LABEL(label)) {
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
  }
}

GtkWidget* build_item(const std::shared_ptr<MenuNode>& node, const MenuTarget& target) {
  GtkWidget* item = nullptr;
  const std::string text = mnemonic_text(menu_item_label(*node));
  switch (node->kind) {
    case MenuKind::Predefined:
      // A separator leaves early, with no handler, accelerator or node attached.
      if (node->predefined == PredefinedItem::Separator) return gtk_separator_menu_item_new();
      item = gtk_menu_item_new_with_mnemonic(text.c_str());
      break;
    case MenuKind::Check:
      item = gtk_check_menu_item_new_with_mnemonic(text.c_str());
      // Changing the state emits "activate", so it is set before the handler is connected;
      // otherwise building a checked item would count as a click.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node->checked);
      break;
    case MenuKind::Icon: {
      item = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      if (node->icon) {
        if (GdkPixbuf* pixbuf = icon_pixbuf(*node->icon)) {
          gtk_container_add(GTK_CONTAINER(box), gtk_image_new_from_pixbuf(pixbuf));
          g_object_unref(pixbuf);
        }
      }
      GtkWidget* label = gtk_accel_label_new("");
      gtk_label_set_text_with_mnemonic(GTK_LABEL(label), text.c_str());
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      // The label sits inside a box, so it must be told which item's accelerator to display.
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
      gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(item), box);
      break;
    }
    case MenuKind::Submenu:
    case MenuKind::Menu:
      item = gtk_menu_item_new_with_mnemonic(text.c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(*node, target));
      break;
    case MenuKind::Normal:
      item = gtk_menu_item_new_with_mnemonic(text.c_str());
      break;
  }
  gtk_widget_set_sensitive(item, node->enabled);
  if (!node->accelerator.empty() && node->kind != MenuKind::Submenu) {
    bind_accelerator(item, node->accelerator, target);
  }
  // Items that open a submenu get no handler; activating them reports nothing.
  if (node->kind != MenuKind::Submenu && node->kind != MenuKind::Menu) {
    auto* data = new ItemData{node, target.clicked, target.view, target.window};
    g_signal_connect_data(
        item, "activate", G_CALLBACK(on_activate), data,
        [](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags(0));
  }
  // A borrowed pointer: it does not keep the node alive.
  g_object_set_data(G_OBJECT(item), kNodeKey, node.get());
  return item;
}

}  // namespace

// Keeps the tree's order and leaves showing the new items to the caller.
void fill_menu_shell(GtkMenuShell* shell, const MenuNode& menu, const MenuTarget& target) {
  for (const auto& node : menu.items) gtk_menu_shell_append(shell, build_item(node, target));
}

GtkWidget* build_menu(const MenuNode& menu, const MenuTarget& target) {
  GtkWidget* shell = gtk_menu_new();
  if (target.accelerators) gtk_menu_set_accel_group(GTK_MENU(shell), target.accelerators);
  fill_menu_shell(GTK_MENU_SHELL(shell), menu, target);
  // For a GtkMenu this shows the items without popping up the menu itself.
  gtk_widget_show_all(shell);
  return shell;
}

// Suits a menu popped up once: its first "deactivate" schedules its destruction, which also frees
// its items' handler data.
void release_when_hidden(GtkMenu* menu) {
  // An item's "activate" comes after the menu's "deactivate": the menu goes
  // once the loop is idle again.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add(
                         +[](gpointer widget) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(widget));
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   nullptr);
}

}  // namespace tavro::fw::gtk
