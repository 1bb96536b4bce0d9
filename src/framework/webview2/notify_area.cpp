#include "framework/webview2/notify_area.h"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "framework/webview2/pixels.h"
#include "platform/windows/text.h"

namespace tavro::fw::webview2 {

namespace {

NotifyArea::Shell shell = &Shell_NotifyIconW;

// `text` in the fixed field `field` of wide characters, ending in "…" when
// it does not fit, and never cut inside a surrogate pair.
template <std::size_t N>
void put_text(wchar_t (&field)[N], std::string_view text) {
  std::wstring wide = platform::windows::to_wide(text).value_or(std::wstring());
  if (wide.size() >= N) {
    std::size_t keep = N - 2;
    if (keep > 0 && IS_HIGH_SURROGATE(wide[keep - 1])) --keep;
    wide.resize(keep);
    wide += L'\u2026';
  }
  std::copy(wide.begin(), wide.end(), field);
  field[wide.size()] = L'\0';
}

NOTIFYICONDATAW icon_data(HWND window, UINT number) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = number;
  return data;
}

// The square the notification area shows its icons at, in the system's
// scale.
int small_icon_side() {
  return GetSystemMetricsForDpi(SM_CXSMICON, GetDpiForSystem());
}

}  // namespace

void NotifyArea::set_shell(Shell replacement) {
  shell = replacement ? replacement : &Shell_NotifyIconW;
}

Result<std::unique_ptr<NotifyArea>> NotifyArea::make(Post post) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW area{};
  area.cbSize = sizeof area;
  area.lpfnWndProc = &NotifyArea::window_proc;
  area.hInstance = instance;
  area.lpszClassName = kWindowClass;
  RegisterClassExW(&area);
  std::unique_ptr<NotifyArea> self(new NotifyArea(std::move(post)));
  // A top-level window that is never shown rather than a message-only one:
  // only top-level windows hear "TaskbarCreated", which says that the
  // notification area was made anew (Explorer restarted) and our icons are
  // gone from it; and a tray menu needs a window it can bring to the front.
  self->window_ = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, instance, self.get());
  if (!self->window_) {
    return fail("the notification area's window could not be made: " +
                platform::windows::os_error_text(GetLastError()));
  }
  self->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // Explorer runs at another integrity level than some shells; let its
  // message through.
  if (self->taskbar_created_ != 0) {
    ChangeWindowMessageFilterEx(self->window_, self->taskbar_created_, MSGFLT_ALLOW, nullptr);
  }
  return self;
}

NotifyArea::~NotifyArea() {
  if (balloon_icon_added_) take_away(kBalloonIcon);
  for (auto& [id, tray] : trays_) {
    if (tray.added) take_away(tray.number);
    if (tray.handle) DestroyIcon(tray.handle);
  }
  if (window_) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

LRESULT CALLBACK NotifyArea::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    static_cast<NotifyArea*>(create->lpCreateParams)->window_ = hwnd;
  }
  auto* self = reinterpret_cast<NotifyArea*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self) return self->on_message(message, wparam, lparam);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT NotifyArea::on_message(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kIconMessage) {
    // Version 4: the event and the icon's number in lParam, the point the
    // shell means in wParam.
    on_icon(HIWORD(lparam), LOWORD(lparam), GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam));
    return 0;
  }
  if (taskbar_created_ != 0 && message == taskbar_created_) {
    icons_anew();
    return 0;
  }
  return DefWindowProcW(window_, message, wparam, lparam);
}

// ---- the tray -------------------------------------------------------------------

Result<void> NotifyArea::put_tray(Tray& tray) {
  HICON handle = tray.icon.icon ? icon_from_image(*tray.icon.icon, small_icon_side()) : nullptr;
  NOTIFYICONDATAW data = icon_data(window_, tray.number);
  data.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | (handle ? NIF_ICON : 0);
  data.uCallbackMessage = kIconMessage;
  data.hIcon = handle;
  // The tooltip names the icon's title as well, as the desktop's other
  // icons do: "Tavro - 3 mensagens novas".
  std::string tip = tray.icon.title;
  if (!tray.icon.tooltip.empty())
    tip += tip.empty() ? tray.icon.tooltip : " - " + tray.icon.tooltip;
  put_text(data.szTip, tip);
  bool shown = false;
  if (tray.added) {
    shown = shell(NIM_MODIFY, &data) != FALSE;
    // Gone from the area meanwhile (Explorer restarted): added anew.
    if (!shown) tray.added = false;
  }
  if (!tray.added) {
    shown = shell(NIM_ADD, &data) != FALSE;
    if (shown) {
      data.uVersion = NOTIFYICON_VERSION_4;
      shell(NIM_SETVERSION, &data);
    }
  }
  if (!shown) {
    if (handle) DestroyIcon(handle);
    return fail("the desktop has no tray: the notification area took no icon");
  }
  // The shell draws the icon it was given for as long as it shows it.
  if (tray.handle) DestroyIcon(tray.handle);
  tray.handle = handle;
  tray.added = true;
  return {};
}

void NotifyArea::take_away(UINT number) {
  NOTIFYICONDATAW data = icon_data(window_, number);
  shell(NIM_DELETE, &data);
}

Result<void> NotifyArea::show_tray(const TrayIcon& icon, TrayHooks hooks) {
  auto found = trays_.find(icon.id);
  const bool known = found != trays_.end();
  if (!known) {
    if (next_number_ == 0xFFFF) return fail("the application made too many tray icons");
    found = trays_.emplace(icon.id, Tray{.icon = icon, .number = next_number_++}).first;
  }
  Tray& tray = found->second;
  tray.icon = icon;
  tray.hooks = std::move(hooks);
  if (!icon.visible) {
    if (tray.added) take_away(tray.number);
    tray.added = false;
    return {};
  }
  auto put = put_tray(tray);
  if (!put && !known) {
    if (tray.handle) DestroyIcon(tray.handle);
    trays_.erase(found);
  }
  return put;
}

void NotifyArea::remove_tray(const std::string& id) {
  auto found = trays_.find(id);
  if (found == trays_.end()) return;
  if (found->second.added) take_away(found->second.number);
  if (found->second.handle) DestroyIcon(found->second.handle);
  trays_.erase(found);
}

std::optional<UINT> NotifyArea::tray_icon_number(const std::string& id) const {
  auto found = trays_.find(id);
  if (found == trays_.end() || !found->second.added) return std::nullopt;
  return found->second.number;
}

void NotifyArea::on_icon(UINT number, UINT event, int x, int y) {
  if (number == kBalloonIcon) {
    on_balloon_event(event);
    return;
  }
  auto found = std::find_if(trays_.begin(), trays_.end(),
                            [number](const auto& entry) { return entry.second.number == number; });
  if (found == trays_.end()) return;
  const std::string id = found->first;
  std::string_view button;
  bool menu = false;
  const bool has_menu = found->second.icon.menu != nullptr;
  switch (event) {
    // NIN_SELECT is the left click (and NIN_KEYSELECT the keyboard's) in
    // version 4; WM_CONTEXTMENU the right click or the menu key.
    case NIN_SELECT:
    case NIN_KEYSELECT:
      button = "Left";
      menu = has_menu && found->second.icon.menu_on_left_click;
      break;
    case WM_CONTEXTMENU:
      button = "Right";
      menu = has_menu;
      break;
    case WM_MBUTTONUP:
      button = "Middle";
      break;
    default:
      return;
  }
  // Acted on from the main loop, once the shell's message is answered: a
  // menu runs a loop of its own.
  post_([this, id, button, menu, x, y] {
    auto again = trays_.find(id);
    if (again == trays_.end() || !again->second.added) return;
    Tray& tray = again->second;
    if (!menu) {
      if (tray.hooks.clicked) tray.hooks.clicked(id, button, x, y);
      return;
    }
    // Built now from the tree as it is; one grown too large shows not.
    auto built = BuiltMenu::build(*tray.icon.menu, BuiltMenu::Form::Popup);
    if (!built) return;
    MenuClicked clicked = tray.hooks.menu_clicked;
    auto chosen = track_popup(*built, window_, x, y);
    // The tray has no window to close nor page to edit: only the page's
    // own items act.
    if (chosen) post_([chosen, clicked] { act_on(chosen, MenuActions{clicked, nullptr}); });
  });
}

void NotifyArea::icons_anew() {
  for (auto& [id, tray] : trays_) {
    if (!tray.added) continue;
    tray.added = false;
    (void)put_tray(tray);
  }
  // A balloon shown in the former area has gone with it.
  if (balloon_icon_added_) {
    balloon_icon_added_ = false;
    end_balloon(false);
  }
}

// ---- balloons -------------------------------------------------------------------

Result<std::uint64_t> NotifyArea::show_balloon(const Balloon& balloon, BalloonHooks hooks) {
  NOTIFYICONDATAW icon = icon_data(window_, kBalloonIcon);
  icon.uFlags = NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP | NIF_ICON;
  icon.uCallbackMessage = kIconMessage;
  icon.hIcon = balloon.icon;
  put_text(icon.szTip, balloon.tip);
  NOTIFYICONDATAW info = icon;
  info.uFlags = NIF_INFO | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  put_text(info.szInfoTitle, balloon.title);
  put_text(info.szInfo, balloon.text.empty() ? std::string_view(" ") : balloon.text);
  // The application's icon, large; quiet when the page asked for silence,
  // and held back while the user does not want to be disturbed.
  info.dwInfoFlags =
      NIIF_USER | NIIF_LARGE_ICON | NIIF_RESPECT_QUIET_TIME | (balloon.silent ? NIIF_NOSOUND : 0);
  info.hBalloonIcon = balloon.icon;
  // An icon added before may have gone from the area unnoticed: the balloon
  // is tried once more on an icon added anew.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!balloon_icon_added_) {
      if (!shell(NIM_ADD, &icon)) {
        end_balloon(false);
        return fail("the desktop's notification area took no icon for the notification");
      }
      balloon_icon_added_ = true;
      icon.uVersion = NOTIFYICON_VERSION_4;
      shell(NIM_SETVERSION, &icon);
    }
    if (shell(NIM_MODIFY, &info)) {
      // The one before is no longer on the screen.
      end_balloon(false);
      balloon_ = ++balloons_;
      balloon_hooks_ = std::move(hooks);
      return *balloon_;
    }
    take_away(kBalloonIcon);
    balloon_icon_added_ = false;
  }
  // Whatever was on the icon went with it.
  end_balloon(false);
  return fail("the desktop's notification area did not show the notification");
}

void NotifyArea::withdraw_balloon(std::uint64_t number) {
  if (balloon_ != number) return;
  balloon_.reset();
  balloon_hooks_ = {};
  // Taking the icon away takes its balloon with it, wherever the desktop
  // keeps it.
  if (balloon_icon_added_) take_away(kBalloonIcon);
  balloon_icon_added_ = false;
}

void NotifyArea::on_balloon_event(UINT event) {
  switch (event) {
    case NIN_BALLOONUSERCLICK:
      end_balloon(true);
      break;
    case NIN_BALLOONTIMEOUT:
      end_balloon(false);
      break;
    // NIN_BALLOONHIDE also comes when a later balloon takes the place of
    // this one, which show_balloon has accounted for, and when the icon
    // goes: neither is the user's answer.
    default:
      return;
  }
  // No balloon left on the icon: the icon goes too.
  if (!balloon_ && balloon_icon_added_) {
    take_away(kBalloonIcon);
    balloon_icon_added_ = false;
  }
}

void NotifyArea::end_balloon(bool clicked) {
  if (!balloon_) return;
  balloon_.reset();
  auto hooks = std::exchange(balloon_hooks_, {});
  auto heard = clicked ? std::move(hooks.clicked) : std::move(hooks.closed);
  if (heard) post_(std::move(heard));
}

}  // namespace tavro::fw::webview2
