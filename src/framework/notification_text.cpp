/*
 * Cuts and escapes the text of notifications and paces how many are shown. Titles and bodies go
 * through shortened(), which counts characters with first_characters(). NotificationPace is a
 * token bucket that keeps its credit as time; next() spends credit, so it is called once for each
 * notification.
 */
#include "framework/notification_text.h"

#include <algorithm>

#include "core/json.h"

namespace tavro::fw {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool continues_character(char byte) {
  // Bytes after the first of a UTF-8 character have the form 10xxxxxx: in "é" (C3 A9), A9 & C0 is
  // 80.
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

Cut first_characters(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // No character of UTF-8 is longer than four bytes: text that is not
    // UTF-8 is cut there too.
    if (i / 4 == limit) return {text.substr(0, i), false};
    if (continues_character(text[i])) continue;
    // Tested only where a new character starts, so the last one kept is complete: "éa" with limit
    // 1 is cut at byte 2.
    if (characters == limit) return {text.substr(0, i), false};
    ++characters;
  }
  return {text, true};
}

std::string shortened(std::string_view text, std::size_t limit) {
  const Cut whole = first_characters(text, limit);
  // With limit 0, `limit - 1` below would wrap around to the largest size.
  if (whole.whole || limit == 0) return std::string(whole.text);
  std::string cut(first_characters(text, limit - 1).text);
  cut += kEllipsis;
  return cut;
}

std::string escape_markup(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string desktop_title(std::string_view title) {
  // The title is never markup: the notification protocol has the summary as
  // plain text, and services that lay it out in markup escape it themselves.
  return shortened(title, kNotificationTitleLimit);
}

std::string desktop_body(std::string_view body, BodyText kind) {
  // Cut before escaping, so that no entity is split and "&amp;" counts as one character.
  std::string text = shortened(body, kNotificationBodyLimit);
  return kind == BodyText::Markup ? escape_markup(text) : text;
}

std::string notification_match(std::string_view title, std::string_view body,
                               std::string_view tag) {
  bool whole = true;
  const auto part = [&whole](std::string_view value) {
    const Cut cut = first_characters(value, kNotificationMatchLimit);
    whole = whole && cut.whole;
    return std::string(cut.text);
  };
  Json which{{"title", part(title)}, {"body", part(body)}, {"tag", part(tag)}};
  which["whole"] = whole;
  // The default handler throws on invalid UTF-8; this one writes U+FFFD in its place.
  return which.dump(-1, ' ', false, Json::error_handler_t::replace);
}

NotificationPace::Verdict NotificationPace::next(Clock::time_point now) {
  // A time that is not later than the last adds no credit and does not move `last_` back.
  if (started_ && now > last_) {
    credit_ = std::min<Clock::duration>(credit_ + (now - last_), kBurst * kInterval);
  }
  if (!started_ || now > last_) last_ = now;
  started_ = true;
  // After ten shown at once the credit is 0: a call 0.4 s later gets Refuse, one at 0.9 s
  // RefuseUntold, one at 1 s Show.
  if (credit_ >= kInterval) {
    credit_ -= kInterval;
    told_ = false;
    return Verdict::Show;
  }
  if (told_) return Verdict::RefuseUntold;
  told_ = true;
  return Verdict::Refuse;
}

}  // namespace tavro::fw
