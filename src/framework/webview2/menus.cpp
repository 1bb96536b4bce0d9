#include "framework/webview2/menus.h"

#include <cctype>
#include <string>
#include <utility>

#include "framework/webview2/pixels.h"
#include "platform/windows/text.h"

namespace tavro::fw::webview2 {

namespace {

// Command numbers are 16 bits in WM_COMMAND; a menu shows at most
// kMaxShownMenuItems, far below.
static_assert(kMaxShownMenuItems < 0xFFFF);

constexpr int kIconSide = 16;

std::wstring wide(std::string_view text) {
  return platform::windows::to_wide(text).value_or(std::wstring());
}

// A key's name as Windows menus write it: letters in capitals, the named
// keys as the keyboard labels them.
std::string key_label(std::string key) {
  if (key.size() == 1) {
    key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
    return key;
  }
  std::string lower;
  for (char c : key) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "plus") return "+";
  if (lower == "escape" || lower == "esc") return "Esc";
  if (lower == "delete") return "Del";
  if (lower == "insert") return "Ins";
  if (lower == "pageup") return "PgUp";
  if (lower == "pagedown") return "PgDn";
  return key;
}

}  // namespace

UINT accelerator_key(std::string_view name) {
  if (name.size() == 1) {
    const auto c = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(name[0])));
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return c;
    switch (c) {
      case '+':
      case '=':
        return VK_OEM_PLUS;
      case '-':
        return VK_OEM_MINUS;
      case ',':
        return VK_OEM_COMMA;
      case '.':
        return VK_OEM_PERIOD;
      default:
        return 0;
    }
  }
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.size() >= 2 && lower[0] == 'f' &&
      lower.find_first_not_of("0123456789", 1) == std::string::npos && lower.size() <= 3) {
    const int number = std::stoi(lower.substr(1));
    if (number >= 1 && number <= 24) return static_cast<UINT>(VK_F1 + number - 1);
    return 0;
  }
  static const std::pair<const char*, UINT> kNamed[] = {
      {"plus", VK_OEM_PLUS},  {"minus", VK_OEM_MINUS}, {"enter", VK_RETURN},
      {"return", VK_RETURN},  {"tab", VK_TAB},         {"space", VK_SPACE},
      {"backspace", VK_BACK}, {"delete", VK_DELETE},   {"insert", VK_INSERT},
      {"home", VK_HOME},      {"end", VK_END},         {"pageup", VK_PRIOR},
      {"pagedown", VK_NEXT},  {"up", VK_UP},           {"down", VK_DOWN},
      {"left", VK_LEFT},      {"right", VK_RIGHT},     {"arrowup", VK_UP},
      {"arrowdown", VK_DOWN}, {"arrowleft", VK_LEFT},  {"arrowright", VK_RIGHT},
      {"escape", VK_ESCAPE},  {"esc", VK_ESCAPE},
  };
  for (const auto& [known, key] : kNamed) {
    if (lower == known) return key;
  }
  return 0;
}

std::string accelerator_label(std::string_view accelerator) {
  const auto parsed = parse_accelerator(accelerator);
  if (!parsed) return {};
  std::string label;
  if (parsed->control) label += "Ctrl+";
  if (parsed->alt) label += "Alt+";
  if (parsed->shift) label += "Shift+";
  if (parsed->super) label += "Win+";
  return label + key_label(parsed->key);
}

// ---- the built menu -----------------------------------------------------------

Result<BuiltMenu> BuiltMenu::build(const MenuNode& menu, Form form) {
  if (auto fits = check_menu_size(menu); !fits) return std::move(fits).take_error();
  BuiltMenu built;
  built.menu_ = form == Form::Bar ? CreateMenu() : CreatePopupMenu();
  if (!built.menu_) return fail("the menu could not be made");
  built.fill(built.menu_, menu);
  return built;
}

BuiltMenu::BuiltMenu(BuiltMenu&& other) noexcept
    : menu_(std::exchange(other.menu_, nullptr)),
      commands_(std::move(other.commands_)),
      bitmaps_(std::move(other.bitmaps_)) {
  other.commands_.clear();
  other.bitmaps_.clear();
}

BuiltMenu& BuiltMenu::operator=(BuiltMenu&& other) noexcept {
  if (this != &other) {
    release();
    menu_ = std::exchange(other.menu_, nullptr);
    commands_ = std::move(other.commands_);
    bitmaps_ = std::move(other.bitmaps_);
    other.commands_.clear();
    other.bitmaps_.clear();
  }
  return *this;
}

BuiltMenu::~BuiltMenu() {
  release();
}

void BuiltMenu::release() {
  // A window destroys its menu bar with itself.
  if (menu_ && IsMenu(menu_)) DestroyMenu(menu_);
  menu_ = nullptr;
  for (HBITMAP bitmap : bitmaps_) DeleteObject(bitmap);
  bitmaps_.clear();
  commands_.clear();
}

std::shared_ptr<MenuNode> BuiltMenu::item(UINT command) const {
  if (command == 0 || command > commands_.size()) return nullptr;
  return commands_[command - 1];
}

UINT BuiltMenu::command_of(const MenuNode* item) const {
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    if (commands_[i].get() == item) return static_cast<UINT>(i + 1);
  }
  return 0;
}

void BuiltMenu::fill(HMENU into, const MenuNode& menu) {
  for (const auto& node : menu.items) add_item(into, node);
}

UINT BuiltMenu::add_item(HMENU into, const std::shared_ptr<MenuNode>& node) {
  if (node->kind == MenuKind::Predefined && node->predefined == PredefinedItem::Separator) {
    AppendMenuW(into, MF_SEPARATOR, 0, nullptr);
    return 0;
  }
  // Windows menus mark the mnemonic with "&" and write "&&" for "&", as the
  // model does; the accelerator goes after a tab, right-aligned.
  std::string text = menu_item_label(*node);
  const bool holds_items = node->kind == MenuKind::Menu || node->kind == MenuKind::Submenu;
  if (!holds_items && !node->accelerator.empty()) {
    if (std::string shown = accelerator_label(node->accelerator); !shown.empty()) {
      text += "\t" + shown;
    }
  }
  const std::wstring label = wide(text);
  MENUITEMINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_STRING | MIIM_STATE | MIIM_FTYPE;
  info.fType = MFT_STRING;
  info.dwTypeData = const_cast<LPWSTR>(label.c_str());
  info.fState = (node->enabled ? MFS_ENABLED : MFS_DISABLED) |
                (node->kind == MenuKind::Check && node->checked ? MFS_CHECKED : MFS_UNCHECKED);
  UINT command = 0;
  if (holds_items) {
    HMENU sub = CreatePopupMenu();
    if (sub) fill(sub, *node);
    info.fMask |= MIIM_SUBMENU;
    info.hSubMenu = sub;
  } else {
    commands_.push_back(node);
    command = static_cast<UINT>(commands_.size());
    info.fMask |= MIIM_ID;
    info.wID = command;
  }
  if (node->kind == MenuKind::Icon && node->icon) {
    if (HBITMAP bitmap = menu_bitmap(*node->icon, kIconSide)) {
      bitmaps_.push_back(bitmap);
      info.fMask |= MIIM_BITMAP;
      info.hbmpItem = bitmap;
    }
  }
  InsertMenuItemW(into, GetMenuItemCount(into), TRUE, &info);
  return command;
}

// ---- what a click does ------------------------------------------------------

void act_on(const std::shared_ptr<MenuNode>& item, const MenuActions& actions) {
  if (!item) return;
  if (item->kind == MenuKind::Predefined) {
    if (item->predefined != PredefinedItem::Separator && actions.predefined) {
      actions.predefined(item->predefined);
    }
    return;
  }
  if (actions.clicked) actions.clicked(item);
}

std::shared_ptr<MenuNode> track_popup(const BuiltMenu& built, HWND owner, int x, int y) {
  if (!built.handle()) return nullptr;
  // The menu's owner in front, so that the menu goes when the user clicks
  // elsewhere; the posted WM_NULL lets a second click reach the owner
  // afterwards.
  SetForegroundWindow(owner);
  const UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
                     (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
  const BOOL chosen = TrackPopupMenuEx(built.handle(), flags, x, y, owner, nullptr);
  PostMessageW(owner, WM_NULL, 0, 0);
  return built.item(static_cast<UINT>(chosen));
}

// ---- a window's menus ---------------------------------------------------------

Result<void> WindowMenus::set_bar(HWND window, std::shared_ptr<MenuNode> menu,
                                  MenuActions actions) {
  if (!window) return fail("the window is closed");
  BuiltMenu built;
  if (menu) {
    auto made = BuiltMenu::build(*menu, BuiltMenu::Form::Bar);
    if (!made) return std::move(made).take_error();
    built = std::move(made).value();
  }
  if (!SetMenu(window, built.handle())) {
    return fail("the menu bar could not be set: " +
                platform::windows::os_error_text(GetLastError()));
  }
  DrawMenuBar(window);
  window_ = window;
  // The bar before goes now that the window no longer shows it.
  bar_ = std::move(built);
  bar_tree_ = std::move(menu);
  bar_actions_ = std::move(actions);
  return {};
}

void WindowMenus::popup(HWND window, const MenuNode& menu,
                        std::optional<std::pair<double, double>> at, MenuActions actions) {
  auto built = BuiltMenu::build(menu, BuiltMenu::Form::Popup);
  if (!built || !window) return;
  POINT point{};
  if (at) {
    const double scale = GetDpiForWindow(window) / 96.0;
    point.x = static_cast<LONG>(at->first * scale);
    point.y = static_cast<LONG>(at->second * scale);
    ClientToScreen(window, &point);
  } else {
    GetCursorPos(&point);
  }
  auto chosen = track_popup(*built, window, point.x, point.y);
  if (!chosen) return;
  post_([chosen, actions = std::move(actions)] { act_on(chosen, actions); });
}

bool WindowMenus::accelerator(UINT key, bool control, bool shift, bool alt) {
  if (!bar_.handle() || !bar_tree_) return false;
  if (key == VK_F10 && !control && !shift && !alt) {
    // The page has the keyboard, so Windows does not see the key: the bar
    // is opened as the key would, once the engine's callback is over.
    post_([this, bar = bar_.handle()] {
      if (bar_.handle() == bar) SendMessageW(window_, WM_SYSCOMMAND, SC_KEYMENU, 0);
    });
    return true;
  }
  for (UINT command = 1;; ++command) {
    auto item = bar_.item(command);
    if (!item) return false;
    if (!item->enabled || item->accelerator.empty()) continue;
    const auto parsed = parse_accelerator(item->accelerator);
    // The Windows key's combinations are the desktop's own.
    if (!parsed || parsed->super || parsed->control != control || parsed->shift != shift ||
        parsed->alt != alt || accelerator_key(parsed->key) != key) {
      continue;
    }
    return this->command(MAKEWPARAM(command, 0), 0);
  }
}

bool WindowMenus::command(WPARAM wparam, LPARAM lparam) {
  // From a menu: no control, and the high word 0.
  if (lparam != 0 || HIWORD(wparam) != 0 || !bar_.handle()) return false;
  const UINT command = LOWORD(wparam);
  auto chosen = bar_.item(command);
  if (!chosen) return false;
  const HMENU bar = bar_.handle();
  post_([this, bar, command, chosen, actions = bar_actions_] {
    act_on(chosen, actions);
    // A check item shows the state the click gave it, as long as the bar
    // that was clicked is still the window's.
    if (chosen->kind == MenuKind::Check && bar_.handle() == bar) {
      CheckMenuItem(bar, command, MF_BYCOMMAND | (chosen->checked ? MF_CHECKED : MF_UNCHECKED));
    }
  });
  return true;
}

}  // namespace tavro::fw::webview2
