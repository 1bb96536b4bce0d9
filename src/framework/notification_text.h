#pragma once

// What of a page's web notification goes to the desktop, and how often. A
// page's title and body are plain text of any length: the desktop gets them
// cut to a length that a notification can show, with the characters that a
// notification service reading markup would take for markup written as
// such, and a page that shows notifications in a burst gets only the first
// few of them shown, then one a second. The window layer only carries them to
// the desktop's notification service.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavro::fw {

// The most characters (code points) of a notification's title and body that
// reach the desktop; a longer one ends in "…".
inline constexpr std::size_t kNotificationTitleLimit = 120;
inline constexpr std::size_t kNotificationBodyLimit = 1000;

// The first `limit` characters of the UTF-8 `text`, and whether that is all
// of it. Never cuts inside a character, and never takes more than four bytes
// a character of text that is not UTF-8.
struct Cut {
  std::string_view text;
  bool whole;
};
Cut first_characters(std::string_view text, std::size_t limit);

// `text` cut to `limit` characters, the last of them "…" when cut.
std::string shortened(std::string_view text, std::size_t limit);

// `text` with "&", "<" and ">" written as the entities that a notification
// body in markup reads as those characters.
std::string escape_markup(std::string_view text);

// How a notification service takes a body: as plain text, or as markup (it
// announces the capability "body-markup").
enum class BodyText { Plain, Markup };

// The most characters of each of a notification's title, body and tag by
// which the shell names it to its page (when the desktop could not show it).
inline constexpr std::size_t kNotificationMatchLimit = 1024;

// How the shell names a page's notification that the desktop could not
// show to the page's documents, whose script finds it among its own: a JSON
// object of its title, body and tag, or, when any of them is longer than
// kNotificationMatchLimit, of the beginnings of all three with "whole"
// false, so that a page's long texts cost no more.
std::string notification_match(std::string_view title, std::string_view body, std::string_view tag);

// The title and body of a page's notification as the desktop gets them.
std::string desktop_title(std::string_view title);
std::string desktop_body(std::string_view body, BodyText kind);

// The pace of one window's notifications: a burst of up to kBurst at once,
// then one for every kInterval that passes. What is beyond is refused; the
// first refusal after a shown notification is the one to tell of, so that a
// page showing thousands prints one line rather than thousands.
class NotificationPace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kBurst = 10;
  static constexpr Clock::duration kInterval = std::chrono::seconds(1);

  enum class Verdict { Show, Refuse, RefuseUntold };
  Verdict next(Clock::time_point now);

 private:
  // Notifications that may be shown now, in kInterval's parts.
  Clock::duration credit_ = kBurst * kInterval;
  Clock::time_point last_{};
  bool started_ = false;
  bool told_ = false;
};

}  // namespace tavro::fw
