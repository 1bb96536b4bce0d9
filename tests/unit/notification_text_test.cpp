#include "framework/notification_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"

namespace tavro::fw {
namespace {

using namespace std::chrono_literals;

TEST(NotificationText, CutsWholeCharactersOnly) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string first;
    bool whole;
  };
  const Case cases[] = {
      {"abc", 3, "abc", true},
      {"abcd", 3, "abc", false},
      {"", 0, "", true},
      {"a", 0, "", false},
      // Two bytes, three bytes and four bytes a character.
      {"çãõé", 2, "çã", false},
      {"€€€", 3, "€€€", true},
      {"x😀y", 2, "x😀", false},
      // Not UTF-8: never more than four bytes a character.
      {std::string(100, '\x80'), 3, std::string(12, '\x80'), false},
  };
  for (const Case& c : cases) {
    const Cut cut = first_characters(c.text, c.limit);
    EXPECT_EQ(cut.text, c.first) << c.text << " / " << c.limit;
    EXPECT_EQ(cut.whole, c.whole) << c.text << " / " << c.limit;
  }
}

TEST(NotificationText, ShortensWithAnEllipsisWithinTheLimit) {
  EXPECT_EQ(shortened("Olá", 3), "Olá");
  EXPECT_EQ(shortened("Olá, tudo bem?", 5), "Olá,…");
  EXPECT_EQ(shortened("😀😀😀", 2), "😀…");
}

TEST(NotificationText, TheBodyIsPlainTextForAServiceThatReadsMarkup) {
  const std::string hostile =
      "<b>x</b> & <a href=\"https://evil.example\">y</a> "
      "<img src=\"file:///etc/passwd\"> &amp;";
  EXPECT_EQ(desktop_body(hostile, BodyText::Markup),
            "&lt;b&gt;x&lt;/b&gt; &amp; &lt;a href=\"https://evil.example\"&gt;y&lt;/a&gt; "
            "&lt;img src=\"file:///etc/passwd\"&gt; &amp;amp;");
  EXPECT_EQ(desktop_body(hostile, BodyText::Plain), hostile);
  // The title is never markup.
  EXPECT_EQ(desktop_title("<b>x</b> & y"), "<b>x</b> & y");
}

TEST(NotificationText, LongTextsAreCutBeforeEscapingSoNoEntityIsCut) {
  const std::string body(kNotificationBodyLimit + 5000, '<');
  const std::string shown = desktop_body(body, BodyText::Markup);
  std::string expected;
  for (std::size_t i = 0; i + 1 < kNotificationBodyLimit; ++i) expected += "&lt;";
  expected += "…";
  EXPECT_EQ(shown, expected);
  const std::string title = desktop_title(std::string(24u << 20, 'a'));
  EXPECT_EQ(first_characters(title, kNotificationTitleLimit + 1).whole, true);
  EXPECT_EQ(title.substr(title.size() - 3), "…");
}

// The page's script finds a failed notification by these texts: whole when
// they are short, by their beginnings (at whole characters) when any is long.
TEST(NotificationText, AFailedNotificationIsNamedWholeOrByTheBeginningsOfItsTexts) {
  Json whole = Json::parse(notification_match("Olá", "corpo", "t"));
  EXPECT_EQ(whole, (Json{{"title", "Olá"}, {"body", "corpo"}, {"tag", "t"}, {"whole", true}}));
  std::string long_body;
  for (std::size_t i = 0; i < kNotificationMatchLimit + 5; ++i) long_body += "ç";
  Json cut = Json::parse(notification_match("Olá", long_body, ""));
  EXPECT_EQ(cut["whole"], false);
  EXPECT_EQ(cut["title"], "Olá");
  EXPECT_EQ(cut["body"].get<std::string>().size(), kNotificationMatchLimit * 2);
}

TEST(NotificationPace, ABurstThenOneASecondAndOneLineARun) {
  using Verdict = NotificationPace::Verdict;
  NotificationPace pace;
  const auto start = NotificationPace::Clock::time_point{} + 1000h;
  std::vector<Verdict> verdicts;
  for (int i = 0; i < NotificationPace::kBurst + 3; ++i) verdicts.push_back(pace.next(start));
  std::vector<Verdict> expected(NotificationPace::kBurst, Verdict::Show);
  expected.insert(expected.end(), {Verdict::Refuse, Verdict::RefuseUntold, Verdict::RefuseUntold});
  EXPECT_EQ(verdicts, expected);
  // Half a second earns nothing yet; a whole one earns one more.
  EXPECT_EQ(pace.next(start + 500ms), Verdict::RefuseUntold);
  EXPECT_EQ(pace.next(start + 1s), Verdict::Show);
  // A run of refusals after one shown is told of again.
  EXPECT_EQ(pace.next(start + 1s), Verdict::Refuse);
  // A long quiet earns a whole burst back, never more.
  const auto later = start + 1h;
  int shown = 0;
  while (pace.next(later) == Verdict::Show) ++shown;
  EXPECT_EQ(shown, NotificationPace::kBurst);
}

}  // namespace
}  // namespace tavro::fw
