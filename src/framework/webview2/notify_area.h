#pragma once

// The desktop's notification area: the application's tray icons and the
// balloon that carries a page's notification, all through Shell_NotifyIconW
// on one hidden window of the shell's, which hears the icons' clicks
// (NOTIFYICON_VERSION_4). Main thread only.
//
// The balloons have an icon of their own, added with the first and taken
// away once none is shown: a balloon shows on an icon, and the tray icons
// belong to the page. An icon shows one balloon at a time, so a new one
// takes the place of the one before, which counts as closed.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "framework/backend.h"
#include "framework/webview2/menus.h"

namespace tavro::fw::webview2 {

class NotifyArea {
 public:
  using Post = std::function<void(std::function<void()>)>;
  // The hidden window; `post` runs work on the main loop once the message
  // that asked for it has been answered.
  static Result<std::unique_ptr<NotifyArea>> make(Post post);
  ~NotifyArea();
  NotifyArea(const NotifyArea&) = delete;
  NotifyArea& operator=(const NotifyArea&) = delete;

  // The message every icon sends its window, and the icon numbers: the
  // balloons' icon, then the tray icons from kFirstTrayIcon up.
  static constexpr UINT kIconMessage = WM_APP + 16;
  static constexpr UINT kBalloonIcon = 1;
  static constexpr UINT kFirstTrayIcon = 2;
  static constexpr const wchar_t* kWindowClass = L"TavroNotifyArea";

  // Puts the icon `icon.id` in the tray, or shows it anew as it is now;
  // hidden, it leaves the tray until shown again.
  Result<void> show_tray(const TrayIcon& icon, TrayHooks hooks);
  void remove_tray(const std::string& id);
  // The number of the icon `id` in the tray, while it is there.
  std::optional<UINT> tray_icon_number(const std::string& id) const;

  struct Balloon {
    std::string title;     // at most 63 UTF-16 units reach the desktop
    std::string text;      // at most 255; never empty
    std::string tip;       // the icon's tooltip: the application's name
    HICON icon = nullptr;  // shown large in the balloon; the caller keeps it
    bool silent = false;
  };
  struct BalloonHooks {
    std::function<void()> clicked;
    // Dismissed, timed out, or replaced by a later one.
    std::function<void()> closed;
  };
  // Shows `balloon`; answers its number, or why the desktop refused it. The
  // hooks are called on the main loop, at most one of them.
  Result<std::uint64_t> show_balloon(const Balloon& balloon, BalloonHooks hooks);
  // The page closed it: it goes from the screen, no hook is called.
  void withdraw_balloon(std::uint64_t number);

  HWND window() const { return window_; }

  // How icons reach the desktop: Shell_NotifyIconW, unless a test puts a
  // function in its place that records each call (and may hand it on).
  using Shell = BOOL(WINAPI*)(DWORD message, PNOTIFYICONDATAW data);
  static void set_shell(Shell shell);

 private:
  struct Tray {
    TrayIcon icon;
    TrayHooks hooks;
    UINT number = 0;
    HICON handle = nullptr;
    bool added = false;
  };
  explicit NotifyArea(Post post) : post_(std::move(post)) {}
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT on_message(UINT message, WPARAM wparam, LPARAM lparam);
  void on_icon(UINT number, UINT event, int x, int y);
  void on_balloon_event(UINT event);
  Result<void> put_tray(Tray& tray);
  void take_away(UINT number);
  void end_balloon(bool clicked);
  void icons_anew();

  Post post_;
  HWND window_ = nullptr;
  UINT taskbar_created_ = 0;
  std::map<std::string, Tray> trays_;
  UINT next_number_ = kFirstTrayIcon;

  // The balloon on screen, if any, and its icon.
  std::optional<std::uint64_t> balloon_;
  BalloonHooks balloon_hooks_;
  std::uint64_t balloons_ = 0;
  bool balloon_icon_added_ = false;
};

}  // namespace tavro::fw::webview2
