// The pages' permission requests and their prompt, and the pages' web
// notifications, in the window. What is granted is decided by the
// application (WebviewHooks::permission_requested); this only tells it who
// asks for what, and shows what it asks the user.

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "framework/gtk/content_protocol.h"
#include "framework/gtk/gtk_window.h"
#include "framework/notification_text.h"

namespace tavro::fw::gtk {

namespace {

// What the engine asks for, in the application's terms.
std::vector<PermissionKind> kinds_of(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return {PermissionKind::Notifications};
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return {PermissionKind::Geolocation};
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) {
      return {PermissionKind::ScreenCapture};
    }
    std::vector<PermissionKind> kinds;
    if (webkit_user_media_permission_is_for_video_device(media)) {
      kinds.push_back(PermissionKind::Camera);
    }
    if (webkit_user_media_permission_is_for_audio_device(media)) {
      kinds.push_back(PermissionKind::Microphone);
    }
    if (kinds.empty()) kinds.push_back(PermissionKind::Unknown);
    return kinds;
  }
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return {PermissionKind::PointerLock};
  if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) {
    return {PermissionKind::StorageAccess};
  }
  if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return {PermissionKind::MediaKeys};
  if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) return {PermissionKind::DeviceInfo};
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return {PermissionKind::Clipboard};
  return {PermissionKind::Unknown};
}

// The names the Permissions API queries by; a name the shell does not know
// is left to the engine's own answer.
std::optional<PermissionKind> kind_named(const char* name) {
  const std::string_view text = name ? name : "";
  if (text == "notifications") return PermissionKind::Notifications;
  if (text == "geolocation") return PermissionKind::Geolocation;
  if (text == "camera") return PermissionKind::Camera;
  if (text == "microphone") return PermissionKind::Microphone;
  return std::nullopt;
}

// What tells a page's notification from its others, for the page's
// script (see kNotificationFailedMessage).
std::string notification_named(WebKitNotification* notification) {
  const auto text = [](const char* value) { return std::string_view(value ? value : ""); };
  return notification_match(text(webkit_notification_get_title(notification)),
                            text(webkit_notification_get_body(notification)),
                            text(webkit_notification_get_tag(notification)));
}

}  // namespace

// A bar in the window rather than a dialog: it names the site above the page
// that asks and keeps the page usable meanwhile; the bar sees to it that the
// page cannot answer it with the user's own clicks and keys (MessageBar).
void GtkWebWindow::show_permission_prompt(const PermissionPrompt& prompt,
                                          std::function<void(PromptAnswer)> answered) {
  if (destroyed_ || !prompt_bar_) {
    if (answered) answered(PromptAnswer::Withdrawn);
    return;
  }
  withdraw_permission_prompt();
  prompt_answered_ = std::move(answered);
  prompt_bar_->show(prompt.text, {prompt.allow_label, prompt.block_label},
                    [this](std::size_t button) {
                      auto heard = std::move(prompt_answered_);
                      prompt_answered_ = nullptr;
                      if (heard) heard(button == 0 ? PromptAnswer::Allow : PromptAnswer::Block);
                    });
}

void GtkWebWindow::withdraw_permission_prompt() {
  if (!prompt_bar_) return;
  if (!destroyed_) prompt_bar_->hide();
  auto answered = std::move(prompt_answered_);
  prompt_answered_ = nullptr;
  if (answered) answered(PromptAnswer::Withdrawn);
}

void GtkWebWindow::present() {
  if (destroyed_) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

gboolean GtkWebWindow::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                             gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (!WEBKIT_IS_PERMISSION_REQUEST(request)) return FALSE;
  // The answer may come long after this returns; until then the request is
  // held, and one that is dropped unanswered is refused by the engine.
  std::shared_ptr<WebKitPermissionRequest> held(
      WEBKIT_PERMISSION_REQUEST(g_object_ref(request)),
      [](WebKitPermissionRequest* r) { g_object_unref(r); });
  auto decide = [held, done = std::make_shared<bool>(false)](bool granted) {
    if (std::exchange(*done, true)) return;
    if (granted) {
      webkit_permission_request_allow(held.get());
    } else {
      webkit_permission_request_deny(held.get());
    }
  };
  if (!self->hooks_.permission_requested) {
    decide(false);
    return TRUE;
  }
  self->hooks_.permission_requested(
      PermissionRequest{.origin = self->committed_origin_, .kinds = kinds_of(request)}, decide);
  return TRUE;
}

// The Permissions API's questions come with the asking frame's own origin.
gboolean GtkWebWindow::on_query_permission_state(WebKitWebView*, WebKitPermissionStateQuery* query,
                                                 gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  const auto kind = kind_named(webkit_permission_state_query_get_name(query));
  if (!kind || !self->hooks_.permission_state) return FALSE;
  WebKitSecurityOrigin* origin = webkit_permission_state_query_get_security_origin(query);
  g_autofree char* text = origin ? webkit_security_origin_to_string(origin) : nullptr;
  const PermissionState state =
      text ? self->hooks_.permission_state(text, *kind) : PermissionState::Denied;
  webkit_permission_state_query_finish(
      query, state == PermissionState::Granted  ? WEBKIT_PERMISSION_STATE_GRANTED
             : state == PermissionState::Denied ? WEBKIT_PERMISSION_STATE_DENIED
                                                : WEBKIT_PERMISSION_STATE_PROMPT);
  return TRUE;
}

// The engine shows a page's notification only for an origin it holds the
// permission for, which only an answer of this window's prompt grants.
gboolean GtkWebWindow::on_show_notification(WebKitWebView*, WebKitNotification* notification,
                                            gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (!self->callbacks_.notifications) return FALSE;
  std::weak_ptr<GtkWebWindow> weak = self->weak_from_this();
  self->callbacks_.notifications->show(
      notification,
      [weak] {
        if (auto window = weak.lock()) window->present();
      },
      [weak](WebKitNotification* failed, const std::string& why, DesktopNotifications::Tell tell,
             std::function<void()> told) {
        if (tell == DesktopNotifications::Tell::Line) {
          std::fprintf(stderr, "tavro: a notificação da página não foi mostrada: %s\n",
                       why.c_str());
        }
        auto window = weak.lock();
        if (!window || window->destroyed_) return told();
        // The page's documents have heard once the extension answers (or
        // the page has gone, which answers with an error).
        webkit_web_view_send_message_to_page(
            window->view_,
            webkit_user_message_new(kNotificationFailedMessage,
                                    g_variant_new("(s)", notification_named(failed).c_str())),
            nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer heard_data) {
              std::unique_ptr<std::function<void()>> heard(
                  static_cast<std::function<void()>*>(heard_data));
              g_autoptr(WebKitUserMessage) reply = webkit_web_view_send_message_to_page_finish(
                  WEBKIT_WEB_VIEW(view), result, nullptr);
              (*heard)();
            },
            new std::function<void()>(std::move(told)));
      });
  return TRUE;
}

void GtkWebWindow::on_initialize_notification_permissions(WebKitWebContext* context,
                                                          gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  if (!self->hooks_.notification_answers) return;
  GList* allowed = nullptr;
  GList* blocked = nullptr;
  for (const auto& [origin, allow] : self->hooks_.notification_answers()) {
    WebKitSecurityOrigin* security = webkit_security_origin_new_for_uri(origin.c_str());
    if (!security) continue;
    if (allow) {
      allowed = g_list_prepend(allowed, security);
    } else {
      blocked = g_list_prepend(blocked, security);
    }
  }
  webkit_web_context_initialize_notification_permissions(context, allowed, blocked);
  const auto drop = [](gpointer origin) {
    webkit_security_origin_unref(static_cast<WebKitSecurityOrigin*>(origin));
  };
  g_list_free_full(allowed, drop);
  g_list_free_full(blocked, drop);
}

void GtkWebWindow::on_map(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkWebWindow*>(data);
  self->window_mapped();
  if (self->prompt_bar_) self->prompt_bar_->window_mapped();
  if (self->hooks_.shown) self->hooks_.shown();
}

}  // namespace tavro::fw::gtk
