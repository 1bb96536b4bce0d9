#pragma once

// The pages' menu trees as Win32 menus: a window's menu bar, a menu popped
// up over the window, and the tray icon's menu. Main thread only.

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "framework/menu_model.h"

namespace tavro::fw::webview2 {

// One tree made into an HMENU, with the command number of each item it
// shows: the numbers are the built menu's own, from 1 up, so that a
// WM_COMMAND (or TrackPopupMenuEx's answer) leads back to the model's item.
class BuiltMenu {
 public:
  enum class Form { Bar, Popup };
  // Fails for a tree larger than a menu may show (check_menu_size).
  static Result<BuiltMenu> build(const MenuNode& menu, Form form);

  BuiltMenu() = default;
  BuiltMenu(BuiltMenu&& other) noexcept;
  BuiltMenu& operator=(BuiltMenu&& other) noexcept;
  BuiltMenu(const BuiltMenu&) = delete;
  BuiltMenu& operator=(const BuiltMenu&) = delete;
  // Destroys the menu, unless a window destroyed it with itself already.
  ~BuiltMenu();

  HMENU handle() const { return menu_; }
  // The item behind a command number, or null.
  std::shared_ptr<MenuNode> item(UINT command) const;
  // The command number of `item`, or 0.
  UINT command_of(const MenuNode* item) const;

 private:
  void release();
  UINT add_item(HMENU into, const std::shared_ptr<MenuNode>& node);
  void fill(HMENU into, const MenuNode& menu);

  HMENU menu_ = nullptr;
  std::vector<std::shared_ptr<MenuNode>> commands_;  // command n is commands_[n - 1]
  std::vector<HBITMAP> bitmaps_;
};

// The virtual key of an accelerator's key name ("S", "F5", "Delete"), or 0.
UINT accelerator_key(std::string_view name);

// An accelerator as a Windows menu shows it beside the item's text
// ("Ctrl+Shift+S"); empty for one that is not written as an accelerator.
std::string accelerator_label(std::string_view accelerator);

// What a click on an item does: a predefined item acts by itself (editing
// the page, closing the window), any other is heard by `clicked`. A check
// item's state is the model's, which `clicked` changes.
struct MenuActions {
  MenuClicked clicked;
  std::function<void(PredefinedItem)> predefined;
};
void act_on(const std::shared_ptr<MenuNode>& item, const MenuActions& actions);

// A window's menus: its bar, set again (and so rebuilt) after each change
// of the tree, and menus popped up over it. Clicks are handed to `post`, for
// the main loop to run once the menu's own loop has ended.
class WindowMenus {
 public:
  using Post = std::function<void(std::function<void()>)>;
  explicit WindowMenus(Post post) : post_(std::move(post)) {}

  // Puts `menu` as the bar of `window` (null: none); the window's client
  // area is what remains below it.
  Result<void> set_bar(HWND window, std::shared_ptr<MenuNode> menu, MenuActions actions);
  // Pops `menu` up over `window` at `at` (logical pixels of its client
  // area, scaled by its DPI) or at the pointer. Runs the menu's own loop
  // until the user chose or cancelled; call it outside the engine's
  // callbacks.
  void popup(HWND window, const MenuNode& menu, std::optional<std::pair<double, double>> at,
             MenuActions actions);
  // A WM_COMMAND of the window: true when it came from the bar.
  bool command(WPARAM wparam, LPARAM lparam);
  // A key pressed in the window with these modifiers: true when it is the
  // accelerator of an enabled item of the bar, which is then clicked, or
  // F10, which opens the bar for the keyboard as in any Windows program.
  bool accelerator(UINT key, bool control, bool shift, bool alt);

  HMENU bar() const { return bar_.handle(); }

 private:
  Post post_;
  HWND window_ = nullptr;
  BuiltMenu bar_;
  std::shared_ptr<MenuNode> bar_tree_;
  MenuActions bar_actions_;
};

// Runs the popup menu `built` at the screen point (x, y) for `owner` and
// answers the item chosen, or null.
std::shared_ptr<MenuNode> track_popup(const BuiltMenu& built, HWND owner, int x, int y);

}  // namespace tavro::fw::webview2
