/*
 * Runs a table of pattern, text and expected verdict through the glob matcher, then checks that
 * malformed character classes do not parse. A pattern has to cover the whole text, letter case
 * counts, and `*` may match nothing and also crosses `/`.
 */
#include "framework/glob.h"

#include <gtest/gtest.h>

namespace {

using tavro::fw::GlobPattern;

TEST(Glob, MatchesTheWholeText) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } kCases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "xmain", false},
      {"main", "", false},
      {"", "", true},
      {"*", "", true},
      {"*", "any/thing at all", true},
      {"main-*", "main-2", true},
      {"main-*", "main-", true},
      {"main-*", "main", false},
      {"https://*", "https://a/b?c#d", true},
      {"https://*", "http://a", false},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b*", "xxbxxaxx", false},
      {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"w?n", "win", true},
      {"w?n", "wn", false},
      {"w?n", "w\xc3\xa9n", true},  // "?" is one character, not one byte
      {"w[a-c]", "wb", true},
      {"w[a-c]", "wd", false},
      {"w[!a-c]", "wd", true},
      {"w[!a-c]", "wa", false},
      {"w[]]", "w]", true},
      {"w[*]", "w*", true},
      {"w[*]", "wx", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    const auto pattern = GlobPattern::parse(c.pattern);
    // A pattern that fails to parse ends the test here, since `matches` below needs a parsed
    // value.
    ASSERT_TRUE(pattern) << pattern.error();
    EXPECT_EQ(pattern->matches(c.text), c.matches);
  }
}

TEST(Glob, RefusesMalformedClasses) {
  for (const char* text : {"[main", "w[a-", "w[]", "w[z-a]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(GlobPattern::parse(text));
    // The text serves as its own pattern, so falling back to a literal comparison would give true
    // and fail here.
    EXPECT_FALSE(tavro::fw::glob_matches(text, text));
  }
}

}  // namespace
