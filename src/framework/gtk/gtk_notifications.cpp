#include "framework/gtk/gtk_notifications.h"

#include <functional>
#include <string_view>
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

// The longest tag kept whole for matching; a longer one is kept as its
// beginning and a digest of the whole, so a page's long tags cost no more.
constexpr std::size_t kTagKeyLimit = 256;

std::string tag_key(std::string_view tag) {
  if (tag.size() <= kTagKeyLimit) return std::string(tag);
  return std::string(tag.substr(0, kTagKeyLimit)) + "#" +
         std::to_string(std::hash<std::string_view>{}(tag));
}

// A page's text as the desktop gets it: no more than `limit` characters are
// looked at (and one more, to tell a cut), and it is valid UTF-8, which a
// D-Bus string must be whatever the engine hands over.
std::string valid_text(const char* text, std::size_t limit) {
  const Cut cut = first_characters(text ? text : "", limit + 1);
  g_autofree char* valid = g_utf8_make_valid(cut.text.data(), static_cast<gssize>(cut.text.size()));
  return valid;
}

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
                                Failed failed) {
  if (!WEBKIT_IS_NOTIFICATION(notification)) return;
  const std::uint64_t key = webkit_notification_get_id(notification);
  // The engine shows a notification it already holds again when the page
  // shows it again; it stays the one on the desktop.
  if (shown_.contains(key)) return;
  const char* tag = webkit_notification_get_tag(notification);
  Shown entry{.notification = WEBKIT_NOTIFICATION(g_object_ref(notification)),
              .activate = std::move(activate),
              .failed = std::move(failed),
              .tag = tag_key(tag ? tag : "")};
  // A page that shows them in a burst gets the first few shown, then one a
  // second; the others fail, as if the desktop had refused them. One that
  // fails replaces nothing: the one of its tag that the engine withdrew for
  // it is closed on the desktop, as any withdrawn one is.
  const auto verdict = pace_.next(NotificationPace::Clock::now());
  guint32 replaces = 0;
  if (!entry.tag.empty() && verdict == NotificationPace::Verdict::Show) {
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
  if (verdict != NotificationPace::Verdict::Show) {
    fail_later(key, "notificações demais em pouco tempo",
               verdict == NotificationPace::Verdict::Refuse ? Tell::Line : Tell::Quietly);
    return;
  }
  notify(key, replaces);
}

// A notification is failed from the main loop, never within the engine's
// own call that shows it.
void DesktopNotifications::fail_later(std::uint64_t key, std::string why, Tell tell) {
  struct Later {
    std::shared_ptr<DesktopNotifications*> alive;
    std::uint64_t key;
    std::string why;
    Tell tell;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        if (DesktopNotifications* self = *later->alive) {
          self->fail(later->key, later->why, later->tell);
        }
        return G_SOURCE_REMOVE;
      },
      new Later{alive_, key, std::move(why), tell},
      [](gpointer data) { delete static_cast<Later*>(data); });
}

// The service's capabilities are asked once, before the first notification;
// the answer holds for as long as the shell runs. Without an answer (no
// service yet) the body is taken for markup, which only shows a few
// entities where a plain service shows text, and the next notification asks
// again.
void DesktopNotifications::with_body_text(GDBusConnection* bus, std::function<void()> then) {
  if (body_text_) return then();
  waiting_for_capabilities_.push_back(std::move(then));
  if (capabilities_asked_) return;
  capabilities_asked_ = true;
  g_dbus_connection_call(
      bus, kService, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<DesktopNotifications*>> alive(
            static_cast<std::shared_ptr<DesktopNotifications*>*>(data));
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        DesktopNotifications* self = **alive;
        if (!self) return;
        self->capabilities_asked_ = false;
        std::optional<BodyText> known;
        if (reply) {
          known = BodyText::Plain;
          g_autofree const char** capabilities = nullptr;
          g_variant_get(reply, "(^a&s)", &capabilities);
          for (const char** item = capabilities; item && *item; ++item) {
            if (g_strcmp0(*item, "body-markup") == 0) known = BodyText::Markup;
          }
        }
        self->body_text_ = known.value_or(BodyText::Markup);
        auto waiting = std::move(self->waiting_for_capabilities_);
        self->waiting_for_capabilities_.clear();
        for (auto& waiter : waiting) waiter();
        if (!known) self->body_text_.reset();
      },
      new std::shared_ptr<DesktopNotifications*>(alive_));
}

void DesktopNotifications::notify(std::uint64_t key, guint32 replaces) {
  with_bus([this, key, replaces](GDBusConnection* bus, const std::string& error) {
    if (!shown_.contains(key)) return;
    if (!bus) {
      fail(key, "there is no session bus (" + error + ")");
      return;
    }
    with_body_text(bus, [this, bus, key, replaces] { send(bus, key, replaces); });
  });
}

void DesktopNotifications::send(GDBusConnection* bus, std::uint64_t key, guint32 replaces) {
  auto found = shown_.find(key);
  if (found == shown_.end()) return;
  Shown& entry = found->second;
  const std::string title = desktop_title(
      valid_text(webkit_notification_get_title(entry.notification), kNotificationTitleLimit));
  const std::string body = desktop_body(
      valid_text(webkit_notification_get_body(entry.notification), kNotificationBodyLimit),
      body_text_.value_or(BodyText::Markup));
  const char* actions[] = {kDefaultAction, "Abrir", nullptr};
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(icon_.c_str()));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  g_dbus_connection_call(
      bus, kService, kPath, kInterface, "Notify",
      g_variant_new("(susss^asa{sv}i)", app_name_.c_str(), replaces, icon_.c_str(), title.c_str(),
                    body.c_str(), actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      &DesktopNotifications::on_notified, new Call{alive_, key});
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

void DesktopNotifications::fail(std::uint64_t key, const std::string& why, Tell tell) {
  auto found = shown_.find(key);
  if (found == shown_.end()) return;
  auto failed = std::move(found->second.failed);
  WebKitNotification* notification = WEBKIT_NOTIFICATION(g_object_ref(found->second.notification));
  release(key);
  // The engine forgets it, and the page learns that it is gone, only once
  // the page has heard that it failed: its script no longer looks for a
  // notification that is gone.
  auto forget = [notification] {
    webkit_notification_close(notification);
    g_object_unref(notification);
  };
  if (failed) {
    failed(notification, why, tell, std::move(forget));
  } else {
    forget();
  }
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
