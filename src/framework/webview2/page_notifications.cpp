#include "framework/webview2/page_notifications.h"

#include <cstdio>
#include <utility>

#include "core/url.h"
#include "platform/windows/text.h"

namespace tavro::fw::webview2 {

namespace {

constexpr const char* kTooMany = "notificações demais em pouco tempo";

// A text the engine hands out, freed with CoTaskMemFree.
template <typename Getter>
std::string read_text(Getter getter) {
  LPWSTR raw = nullptr;
  if (FAILED(getter(&raw)) || !raw) return {};
  std::string text = platform::windows::to_utf8(raw);
  CoTaskMemFree(raw);
  return text;
}

}  // namespace

void PageNotifications::refuse(const Sender& sender, const std::string& named,
                               const std::string& why, Tell tell) {
  if (tell == Tell::Line) {
    std::fprintf(stderr, "tavro: a notificação da página não foi mostrada: %s\n", why.c_str());
  }
  if (sender.failed) sender.failed(named);
}

void PageNotifications::received(ICoreWebView2NotificationReceivedEventArgs* args, Sender sender) {
  if (!args) return;
  // Handled, whatever follows: the engine shows nothing of its own.
  args->put_Handled(TRUE);
  Ref<ICoreWebView2Notification> notification;
  if (FAILED(args->get_Notification(notification.put())) || !notification) return;
  // By the origin the engine names, as the permission was asked for.
  const std::string origin = url::origin(read_text([&](LPWSTR* out) {
                               return args->get_SenderOrigin(out);
                             })).value_or("null");
  const std::string title = read_text([&](LPWSTR* out) { return notification->get_Title(out); });
  const std::string body = read_text([&](LPWSTR* out) { return notification->get_Body(out); });
  const std::string tag = read_text([&](LPWSTR* out) { return notification->get_Tag(out); });
  BOOL silent = FALSE;
  notification->get_IsSilent(&silent);
  const std::string named = notification_match(title, body, tag);

  // The engine asks the application before a page may notify; a page that
  // notifies all the same is not shown, in case the engine kept an answer
  // the application no longer gives.
  if (!sender.allowed || !sender.allowed(origin)) {
    const Tell tell = std::exchange(told_not_allowed_, true) ? Tell::Quietly : Tell::Line;
    sender.later([this_alive = alive_, sender, named, origin, tell] {
      if (PageNotifications* self = *this_alive) {
        self->refuse(sender, named, "o site " + origin + " não tem permissão para notificações",
                     tell);
      }
    });
    return;
  }

  // Shown from the main loop, after the engine's callback: the page's script
  // waits meanwhile, until the deferral is complete.
  Ref<ICoreWebView2Deferral> deferral;
  args->GetDeferral(deferral.put());
  auto step = [this_alive = alive_, sender, notification, deferral, named, title, body, silent]() {
    auto complete = [&deferral] {
      if (deferral) deferral->Complete();
    };
    PageNotifications* self = *this_alive;
    if (!self) return complete();
    const auto verdict = self->pace_.next(NotificationPace::Clock::now());
    if (verdict != NotificationPace::Verdict::Show) {
      complete();
      return self->refuse(
          sender, named, kTooMany,
          verdict == NotificationPace::Verdict::Refuse ? Tell::Line : Tell::Quietly);
    }
    auto area = self->area_();
    if (!area) {
      complete();
      return self->refuse(sender, named, area.error(), Tell::Line);
    }
    // A balloon's text may not be empty (an empty one takes the balloon
    // away): a notification with a title alone shows it as its text, under
    // the application's name.
    const std::string shown_title = desktop_title(title);
    const std::string shown_body = desktop_body(body, BodyText::Plain);
    NotifyArea::Balloon balloon{
        .title = shown_body.empty() ? self->app_name_ : shown_title,
        .text =
            shown_body.empty() ? (shown_title.empty() ? self->app_name_ : shown_title) : shown_body,
        .tip = self->app_name_,
        .icon = sender.icon,
        .silent = silent != FALSE,
    };
    NotifyArea::BalloonHooks hooks{
        .clicked =
            [notification, present = sender.present] {
              // The window first, so that what the page does on the click
              // happens in front of the user; the balloon is gone then.
              if (present) present();
              notification->ReportClicked();
              notification->ReportClosed();
            },
        .closed = [notification] { notification->ReportClosed(); },
    };
    auto number = (*area)->show_balloon(balloon, std::move(hooks));
    if (!number) {
      complete();
      return self->refuse(sender, named, number.error(), Tell::Line);
    }
    notification->ReportShown();
    complete();
    // The page's close() takes it from the screen; the engine needs no
    // report of that.
    EventRegistrationToken token;
    notification->add_CloseRequested(
        handler<ICoreWebView2NotificationCloseRequestedEventHandler>([this_alive, shown = *number](
                                                                         ICoreWebView2Notification*,
                                                                         IUnknown*) {
          PageNotifications* again = *this_alive;
          if (!again) return S_OK;
          if (auto held = again->area_()) (*held)->withdraw_balloon(shown);
          return S_OK;
        }).get(),
        &token);
  };
  sender.later(std::move(step));
}

}  // namespace tavro::fw::webview2
