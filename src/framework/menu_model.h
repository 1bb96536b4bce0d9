#pragma once

// Menus that pages build (a window's menu bar, a menu popped up over the
// window, the tray icon's menu): a tree of items that the window layer
// shows. Only the main thread reads or changes one.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "framework/image.h"

namespace tavro::fw {

enum class MenuKind { Menu, Submenu, Normal, Check, Icon, Predefined };

// The items the window layer makes by itself, by the names pages use.
enum class PredefinedItem {
  Separator,
  Copy,
  Cut,
  Paste,
  SelectAll,
  Undo,
  Redo,
  CloseWindow,
  Quit,
};

struct MenuNode {
  MenuKind kind = MenuKind::Normal;
  std::string id;    // the page's name for it, or one the framework gave
  std::string text;  // "&" marks the key of a mnemonic, "&&" is "&"
  bool enabled = true;
  bool checked = false;               // check items
  std::string accelerator;            // "CmdOrCtrl+Shift+S"
  std::shared_ptr<const Image> icon;  // icon items
  PredefinedItem predefined = PredefinedItem::Separator;
  // Menus and submenus hold items.
  std::vector<std::shared_ptr<MenuNode>> items;
  std::uint64_t rid = 0;  // the page's number for it
};

// A menu or item as a page holds it, by number among its resources: the tree
// itself changes, the resource that names it does not.
struct MenuRef {
  std::shared_ptr<MenuNode> node;
};

// What a click on an item of a shown menu reports: the item.
using MenuClicked = std::function<void(const std::shared_ptr<MenuNode>& item)>;

// What one menu may show: items may be shared between menus, so a tree of a
// few items can name a great many; one that names more, or nests deeper,
// is refused.
inline constexpr std::size_t kMaxShownMenuItems = 4096;
inline constexpr std::size_t kMaxMenuDepth = 16;
Result<void> check_menu_size(const MenuNode& menu);
// Whether `inner` is `outer` or lies anywhere inside it.
bool menu_contains(const MenuNode& outer, const MenuNode* inner);
// The item with the page's id `id` anywhere inside `menu`, or null.
std::shared_ptr<MenuNode> find_menu_item(const MenuNode& menu, std::string_view id);

// An accelerator taken apart: modifiers and the key's name
// ("CmdOrCtrl+Shift+S" is control, shift and "S").
struct Accelerator {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;
};
std::optional<Accelerator> parse_accelerator(std::string_view text);

// The text with its mnemonic in GTK's form ("&Arquivo" is "_Arquivo").
std::string mnemonic_text(std::string_view text);

// What an item shows: its own text, or for a predefined item without one
// its pt-BR label; "&" marks the mnemonic either way.
std::string menu_item_label(const MenuNode& item);

std::optional<PredefinedItem> predefined_from_name(std::string_view name);
// The pt-BR label of a predefined item, its mnemonic marked by "&".
std::string_view predefined_label(PredefinedItem item);
// The editing command a predefined item gives the focused document ("Copy",
// "SelectAll", as both engines name them); empty for an item that edits
// nothing.
std::string_view editing_command(PredefinedItem item);

}  // namespace tavro::fw
