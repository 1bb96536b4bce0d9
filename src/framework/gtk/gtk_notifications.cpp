#include "framework/gtk/gtk_notifications.h"

#include <utility>

namespace tavro::fw::gtk {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The action the desktop invokes when the notification itself is clicked.
constexpr const char* kDefaultAction = "default";

constexpr int kCallTimeoutMs = 25000;

struct ClosedHandler {
  std::shared_ptr<DesktopNotifications*> alive;
  std::uint64_t key;
};

}  // namespace

DesktopNotifications::DesktopNotifications(std::string app_name, std::string icon)
    : app_name_(std::move(app_name)),
      icon_(std::move(icon)),
      alive_(std::make_shared<DesktopNotifications*>(this)) {}

DesktopNotifications::~DesktopNotifications() {
  *alive_ = nullptr;
  if (withdraw_source_ != 0) g_source_remove(withdraw_source_);
  while (!shown_.empty()) release(shown_.begin()->first);
  if (bus_) {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

// The session bus is reached once, without blocking the main loop, and kept.
// A desktop without one is asked again at the next notification: a session
// bus may come later than the shell.
void DesktopNotifications::with_bus(
    std::function<void(GDBusConnection*, const std::string& error)> then) {
  if (bus_) return then(bus_, "");
  waiting_for_bus_.push_back(std::move(then));
  if (bus_requested_) return;
  bus_requested_ = true;
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<DesktopNotifications*>> alive(
            static_cast<std::shared_ptr<DesktopNotifications*>*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        DesktopNotifications* self = **alive;
        if (!self) {
          if (bus) g_object_unref(bus);
          g_clear_error(&error);
          return;
        }
        self->bus_requested_ = false;
        std::string why = error ? error->message : "";
        g_clear_error(&error);
        if (bus) {
          self->bus_ = bus;
          // Only the owner of the service's name is heard: the bus hands us
          // its signals and nobody else's, so no other program can click a
          // notification on the user's behalf.
          self->subscription_ = g_dbus_connection_signal_subscribe(
              bus, kService, kInterface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
              &DesktopNotifications::on_signal,
              new std::shared_ptr<DesktopNotifications*>(self->alive_),
              [](gpointer p) { delete static_cast<std::shared_ptr<DesktopNotifications*>*>(p); });
        }
        auto waiting = std::move(self->waiting_for_bus_);
        self->waiting_for_bus_.clear();
        for (auto& waiter : waiting) waiter(bus, bus ? "" : why);
      },
      new std::shared_ptr<DesktopNotifications*>(alive_));
}

void DesktopNotifications::show(WebKitNotification* notification, std::function<void()> activate,
                                std::function<void(const std::string& why)> failed) {
  if (!WEBKIT_IS_NOTIFICATION(notification)) return;
  const std::uint64_t key = webkit_notification_get_id(notification);
  // The engine shows a notification it already holds again when the page
  // shows it again; it stays the one on the desktop.
  if (shown_.contains(key)) return;
  const char* tag = webkit_notification_get_tag(notification);
  Shown entry{.notification = WEBKIT_NOTIFICATION(g_object_ref(notification)),
              .activate = std::move(activate),
              .failed = std::move(failed),
              .tag = tag ? tag : ""};
  guint32 replaces = 0;
  if (!entry.tag.empty()) {
    if (auto earlier = withdrawn_.find(entry.tag); earlier != withdrawn_.end()) {
      replaces = earlier->second;
      withdrawn_.erase(earlier);
    }
  }
  entry.closed_handler = g_signal_connect_data(
      notification, "closed", G_CALLBACK(+[](WebKitNotification*, gpointer data) {
        auto* handler = static_cast<ClosedHandler*>(data);
        if (DesktopNotifications* self = *handler->alive) self->page_closed(handler->key);
      }),
      new ClosedHandler{alive_, key},
      [](gpointer data, GClosure*) { delete static_cast<ClosedHandler*>(data); }, GConnectFlags(0));
  shown_.emplace(key, std::move(entry));
  notify(key, replaces);
}

void DesktopNotifications::notify(std::uint64_t key, guint32 replaces) {
  with_bus([this, key, replaces](GDBusConnection* bus, const std::string& error) {
    auto found = shown_.find(key);
    if (found == shown_.end()) return;
    if (!bus) {
      fail(key, "there is no session bus (" + error + ")");
      return;
    }
    Shown& entry = found->second;
    const char* title = webkit_notification_get_title(entry.notification);
    const char* body = webkit_notification_get_body(entry.notification);
    const char* actions[] = {kDefaultAction, "Abrir", nullptr};
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(icon_.c_str()));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
    g_dbus_connection_call(
        bus, kService, kPath, kInterface, "Notify",
        g_variant_new("(susss^asa{sv}i)", app_name_.c_str(), replaces, icon_.c_str(),
                      title ? title : "", body ? body : "", actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        &DesktopNotifications::on_notified, new Call{alive_, key});
  });
}

void DesktopNotifications::on_notified(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Call> call(static_cast<Call*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  guint32 id = 0;
  if (reply) {
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
  }
  std::string why;
  if (error) {
    g_dbus_error_strip_remote_error(error);
    why = error->message;
    g_clear_error(&error);
  }
  DesktopNotifications* self = *call->alive;
  if (!self) return;
  auto found = self->shown_.find(call->key);
  if (found == self->shown_.end()) {
    // The page withdrew it before the service gave its number.
    if (why.empty() && id != 0) close_on_desktop(G_DBUS_CONNECTION(source), id);
    return;
  }
  if (!why.empty()) {
    self->fail(call->key, why);
    return;
  }
  found->second.id = id;
}

void DesktopNotifications::fail(std::uint64_t key, const std::string& why) {
  auto found = shown_.find(key);
  if (found == shown_.end()) return;
  auto failed = found->second.failed;
  WebKitNotification* notification = WEBKIT_NOTIFICATION(g_object_ref(found->second.notification));
  if (failed) failed(why);
  // The engine forgets it, and the page learns that it is gone.
  webkit_notification_close(notification);
  g_object_unref(notification);
}

void DesktopNotifications::close_on_desktop(GDBusConnection* bus, guint32 id) {
  g_dbus_connection_call(bus, kService, kPath, kInterface, "CloseNotification",
                         g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                         nullptr, nullptr, nullptr);
}

// The page closed it (close(), or the engine withdrew it for a newer one of
// the same tag, or its page went away).
void DesktopNotifications::page_closed(std::uint64_t key) {
  auto found = shown_.find(key);
  if (found == shown_.end()) return;
  const std::optional<guint32> id = found->second.id;
  std::string tag = found->second.tag;
  const bool on_desktop = !found->second.closed;
  release(key);
  if (!id || !on_desktop || !bus_) return;
  if (tag.empty()) {
    close_on_desktop(bus_, *id);
    return;
  }
  // Whether a newer notification of the tag takes its place is known by the
  // end of this turn of the main loop: the engine withdraws the old one just
  // before it shows the new one.
  withdrawn_[tag] = *id;
  if (withdraw_source_ != 0) return;
  withdraw_source_ = g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        DesktopNotifications* self = **static_cast<std::shared_ptr<DesktopNotifications*>*>(data);
        if (!self) return G_SOURCE_REMOVE;
        self->withdraw_source_ = 0;
        auto withdrawn = std::move(self->withdrawn_);
        self->withdrawn_.clear();
        for (const auto& entry : withdrawn) {
          if (self->bus_) close_on_desktop(self->bus_, entry.second);
        }
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<DesktopNotifications*>(alive_),
      [](gpointer data) { delete static_cast<std::shared_ptr<DesktopNotifications*>*>(data); });
}

DesktopNotifications::ShownMap::iterator DesktopNotifications::by_desktop_id(guint32 id) {
  for (auto it = shown_.begin(); it != shown_.end(); ++it) {
    if (it->second.id == id) return it;
  }
  return shown_.end();
}

void DesktopNotifications::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* signal, GVariant* parameters, gpointer data) {
  DesktopNotifications* self = **static_cast<std::shared_ptr<DesktopNotifications*>*>(data);
  if (!self) return;
  if (g_strcmp0(signal, "ActionInvoked") == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const char* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    auto found = self->by_desktop_id(id);
    if (found == self->shown_.end() || g_strcmp0(action, kDefaultAction) != 0) return;
    WebKitNotification* notification =
        WEBKIT_NOTIFICATION(g_object_ref(found->second.notification));
    // The window first, so that what the page does on the click happens in
    // front of the user.
    if (auto activate = found->second.activate) activate();
    webkit_notification_clicked(notification);
    g_object_unref(notification);
    return;
  }
  if (g_strcmp0(signal, "NotificationClosed") == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    auto found = self->by_desktop_id(id);
    if (found == self->shown_.end()) return;
    found->second.closed = true;
    WebKitNotification* notification =
        WEBKIT_NOTIFICATION(g_object_ref(found->second.notification));
    webkit_notification_close(notification);
    g_object_unref(notification);
  }
}

void DesktopNotifications::release(std::uint64_t key) {
  auto found = shown_.find(key);
  if (found == shown_.end()) return;
  WebKitNotification* notification = found->second.notification;
  const gulong handler = found->second.closed_handler;
  shown_.erase(found);
  if (handler != 0) g_signal_handler_disconnect(notification, handler);
  g_object_unref(notification);
}

}  // namespace tavro::fw::gtk
