#pragma once

// The pages' web notifications shown by the shell itself, as balloons of the
// notification area (on Windows 10 and 11 the desktop shows them as its
// toasts), rather than by the engine: the engine's own would name the
// engine, not the application, and would heed no limit of ours. What of a
// notification reaches the desktop and how often is notification_text's;
// only origins the application's table allowed show one. Main thread only.

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "framework/notification_text.h"
#include "framework/webview2/com.h"
#include "framework/webview2/notify_area.h"

namespace tavro::fw::webview2 {

class PageNotifications {
 public:
  using Area = std::function<Result<NotifyArea*>()>;
  // `area` gives the notification area, made at its first use; `app_name`
  // names the application on the icon and in a balloon without a title.
  PageNotifications(Area area, std::string app_name)
      : area_(std::move(area)), app_name_(std::move(app_name)) {}

  // The window a notification comes from.
  struct Sender {
    // Whether the application allowed notifications of `origin`.
    std::function<bool(const std::string& origin)> allowed;
    HICON icon = nullptr;
    // Brings the window to the front, before the page hears of a click.
    std::function<void()> present;
    // Tells the page's documents that the notification named so
    // (notification_match) was not shown, for its script to fire the
    // notification's error event.
    std::function<void(const std::string& named)> failed;
    // Runs work on the main loop once the engine's callback has returned,
    // while the window lives.
    std::function<void(std::function<void()>)> later;
  };

  // A page made a notification: the engine's own is never shown. Shown, the
  // engine hears that it was, then that it was clicked or closed; refused
  // (an origin not allowed, too many in a short time, no notification
  // area), the page's notification fails with its error event.
  void received(ICoreWebView2NotificationReceivedEventArgs* args, Sender sender);

 private:
  // Whether a failure is one to write a line of.
  enum class Tell { Line, Quietly };
  void refuse(const Sender& sender, const std::string& named, const std::string& why, Tell tell);

  Area area_;
  std::string app_name_;
  NotificationPace pace_;
  bool told_not_allowed_ = false;
  // Lets the engine's handlers outlive this object safely.
  std::shared_ptr<PageNotifications*> alive_ = std::make_shared<PageNotifications*>(this);

 public:
  ~PageNotifications() { *alive_ = nullptr; }
  PageNotifications(const PageNotifications&) = delete;
  PageNotifications& operator=(const PageNotifications&) = delete;
};

}  // namespace tavro::fw::webview2
