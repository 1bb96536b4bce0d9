/*
 * Runs tables of texts through UrlPattern to pin down which origin patterns parse accepts and
 * which URLs an accepted pattern matches. The first test parses each row's pattern and asks the
 * result about the row's URL; the second lists patterns that parse has to turn down. Both put the
 * row into the failure trace, so a failing row is known by its text.
 */
#include "framework/url_pattern.h"

#include <gtest/gtest.h>

namespace {

using tavro::fw::UrlPattern;

// A missing port counts as the scheme's default: https without a port matches 443 but not 8443,
// and a pattern with port 80 on http matches a URL that names none. The wildcard stands for one or
// more whole labels, so a.b.c in front matches while the bare host and evilapp do not.
TEST(UrlPattern, MatchesSchemeHostAndPort) {
  const struct {
    const char* pattern;
    const char* url;
    bool matches;
  } kCases[] = {
      {"https://app.tavro.example", "https://app.tavro.example", true},
      {"https://app.tavro.example", "https://app.tavro.example/any/path?q=1#f", true},
      {"https://app.tavro.example", "https://app.tavro.example:443/", true},
      {"https://app.tavro.example", "https://app.tavro.example:8443/", false},
      {"https://app.tavro.example", "http://app.tavro.example/", false},
      {"https://app.tavro.example", "https://x.app.tavro.example/", false},
      {"https://app.tavro.example", "https://app.tavro.example.evil.example/", false},
      {"https://app.tavro.example", "https://app.tavro.example@evil.example/", false},
      {"https://app.tavro.example", "https://user@app.tavro.example/", true},
      {"https://*.app.tavro.example", "https://x.app.tavro.example", true},
      {"https://*.app.tavro.example", "https://a.b.c.app.tavro.example/p", true},
      {"https://*.app.tavro.example", "https://app.tavro.example", false},
      {"https://*.app.tavro.example", "https://evilapp.tavro.example", false},
      {"https://*.app.tavro.example", "https://x.app.tavro.example:8443", false},
      {"https://*.app.tavro.example", "http://x.app.tavro.example", false},
      {"HTTPS://App.Tavro.Example", "https://app.tavro.example/", true},
      {"http://localhost:1420", "http://localhost:1420/", true},
      {"http://localhost:1420", "http://localhost/", false},
      {"http://localhost:80", "http://localhost/", true},
      {"http://[::1]:1420", "http://[0:0::1]:1420/", true},
      {"https://app.tavro.example", "null", false},
      {"https://app.tavro.example", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.url);
    const auto pattern = UrlPattern::parse(c.pattern);
    ASSERT_TRUE(pattern) << pattern.error();
    EXPECT_EQ(pattern->matches(std::string_view(c.url)), c.matches);
  }
}

// A wildcard inside a label, in a later label or with no host after it is refused. So is a path,
// even a lone slash, and a port of 99999, which is over 65535.
TEST(UrlPattern, RefusesWhatItCannotMatchFaithfully) {
  for (const char* text :
       {"", "app.tavro.example", "://app.tavro.example", "https://", "https://*",
        "https://*app.tavro.example", "https://app.*.example", "*://app.tavro.example",
        "https://app.tavro.example/", "https://app.tavro.example/*", "https://u@app.tavro.example",
        "https://app.tavro.example?x", "https://app.tavro.example:", "https://app.tavro.example:*",
        "https://app.tavro.example:99999", "https://app tavro.example"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(UrlPattern::parse(text));
  }
}

}  // namespace
