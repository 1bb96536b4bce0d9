#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/notification_text.h"

namespace tavro::fw::gtk {

// Shows the pages' web notifications as the desktop's own, through the
// freedesktop notification service on the session bus. The shell talks to it
// itself, from this process: the web content processes may have no way to
// the session bus at all. Main thread only.
class DesktopNotifications {
 public:
  // `app_name` and `icon` (a name in the icon theme) are how every
  // notification names its application.
  DesktopNotifications(std::string app_name, std::string icon);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Whether a failure is one to tell of: the first of a run of refusals is,
  // the others are not (see NotificationPace).
  enum class Tell { Line, Quietly };
  // Hears why `notification` could not be shown, once, when the desktop has
  // no notification service or refused it, or when the page showed too many
  // in a short time; the page is to be told of it, and, unless `tell` says
  // otherwise, the user on standard error. `told` is to be called once the
  // page has heard (or cannot): the engine then closes the notification.
  using Failed = std::function<void(WebKitNotification* notification, const std::string& why,
                                    Tell tell, std::function<void()> told)>;

  // Shows `notification` of a page in the window that `activate` brings to
  // the front when the user clicks the notification (before the page hears
  // of the click). Its title and body go as plain text, cut to a length a
  // notification shows (notification_text.h). A later notification of the
  // same tag replaces it on the desktop; the page's close() withdraws it;
  // the desktop's closing it closes it for the page too.
  void show(WebKitNotification* notification, std::function<void()> activate, Failed failed);

 private:
  struct Shown {
    WebKitNotification* notification = nullptr;  // a reference of our own
    std::function<void()> activate;
    Failed failed;
    // The tag as the desktop's notifications are matched by it: a long one
    // by its beginning and a digest of the whole.
    std::string tag;
    // The desktop's number for it, once the service has answered.
    std::optional<guint32> id;
    // The desktop closed it (the user dismissed it, or it expired).
    bool closed = false;
    gulong closed_handler = 0;
  };
  using ShownMap = std::map<std::uint64_t, Shown>;
  ShownMap::iterator by_desktop_id(guint32 id);
  struct Call {
    std::shared_ptr<DesktopNotifications*> alive;
    std::uint64_t key;
  };

  void with_bus(std::function<void(GDBusConnection*, const std::string& error)> then);
  void with_body_text(GDBusConnection* bus, std::function<void()> then);
  void notify(std::uint64_t key, guint32 replaces);
  void send(GDBusConnection* bus, std::uint64_t key, guint32 replaces);
  static void on_notified(GObject* source, GAsyncResult* result, gpointer data);
  void fail(std::uint64_t key, const std::string& why, Tell tell = Tell::Line);
  void fail_later(std::uint64_t key, std::string why, Tell tell);
  static void close_on_desktop(GDBusConnection* bus, guint32 id);
  void page_closed(std::uint64_t key);
  void release(std::uint64_t key);

  static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path,
                        const gchar* interface, const gchar* signal, GVariant* parameters,
                        gpointer data);

  std::string app_name_;
  std::string icon_;
  GDBusConnection* bus_ = nullptr;
  bool bus_requested_ = false;
  std::vector<std::function<void(GDBusConnection*, const std::string&)>> waiting_for_bus_;
  // How the service takes a body, asked of it once (GetCapabilities) before
  // the first notification, and what waits for its answer.
  std::optional<BodyText> body_text_;
  bool capabilities_asked_ = false;
  std::vector<std::function<void()>> waiting_for_capabilities_;
  NotificationPace pace_;
  guint subscription_ = 0;
  // What is on the desktop or on its way there, by the engine's number of
  // the notification.
  ShownMap shown_;
  // Notifications the page withdrew in this turn of the main loop, by tag:
  // one the engine withdraws for a new one of the same tag is replaced in
  // place instead of closed.
  std::map<std::string, guint32> withdrawn_;
  guint withdraw_source_ = 0;
  // Lets callbacks of the bus outlive this object safely.
  std::shared_ptr<DesktopNotifications*> alive_;
};

}  // namespace tavro::fw::gtk
