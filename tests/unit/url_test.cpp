/*
 * Pins down how a URL text is split into its parts, which texts are refused and with what words,
 * and how an origin is derived from a URL. Parsing is checked field by field against one shared
 * table, refusals against a list of texts and a shorter list of exact messages. The origin test
 * goes from the URL text straight to the origin, where some details that parse keeps, such as a
 * written default port, no longer appear.
 */
#include "core/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using tavro::url::parse;

// One input and the parts expected from it. The texts are bare, without their delimiters: a query
// has no '?', a fragment no '#' and a scheme no ':'. An absent query, fragment or userinfo is
// expected as an empty string.
struct Case {
  const char* input;
  const char* scheme;
  // No host and an empty host are different results: a mailto URL has none, while a file URL on
  // the local machine has an empty one.
  std::optional<std::string> host;
  // Holds a port only when the text gives one. A written 443 on https stays 443, while a colon
  // with no digits after it leaves this empty.
  std::optional<std::uint16_t> port;
  const char* userinfo;
  const char* path;
  const char* query;
  const char* fragment;
};

// Numeric hosts come out as four bytes: 2130706433 is 127 * 2^24 + 1, and in 0x7f.1 the last part
// fills the three remaining bytes. IPv6 hosts are compressed at the first of the longest zero
// runs, so of the two equal runs in 2001:db8:0:0:1:0:0:1 only the first becomes "::". An embedded
// IPv4 tail turns into two hex groups, 7f00 and 1. Host case is folded for https but kept for the
// foo scheme, whose own name is still lowered.
const Case kCases[] = {
    // The everyday shapes.
    {"https://app.tavro.example", "https", "app.tavro.example", {}, "", "/", "", ""},
    {"https://App.Tavro.Example/Login?Next=/A#Top",
     "https",
     "app.tavro.example",
     {},
     "",
     "/Login",
     "Next=/A",
     "Top"},
    {"HTTPS://x.app.tavro.example:8443/a", "https", "x.app.tavro.example", 8443, "", "/a", "", ""},
    {"https://app.tavro.example:443/", "https", "app.tavro.example", 443, "", "/", "", ""},
    {"https://app.tavro.example:/x", "https", "app.tavro.example", {}, "", "/x", "", ""},
    {"http://localhost:1420/", "http", "localhost", 1420, "", "/", "", ""},
    {"https://app.tavro.example?q#f", "https", "app.tavro.example", {}, "", "/", "q", "f"},
    {"https://app.tavro.example#f?not-a-query",
     "https",
     "app.tavro.example",
     {},
     "",
     "/",
     "",
     "f?not-a-query"},
    // Credentials never move the host: the last '@' ends them.
    {"https://app.tavro.example@evil.example/",
     "https",
     "evil.example",
     {},
     "app.tavro.example",
     "/",
     "",
     ""},
    {"https://a@b@evil.example/", "https", "evil.example", {}, "a@b", "/", "", ""},
    {"https://user:pw@app.tavro.example:8443/", "https", "app.tavro.example", 8443, "user:pw", "/",
     "", ""},
    // A backslash ends the authority of a web URL, so what follows is path.
    {"https://evil.example\\@app.tavro.example",
     "https",
     "evil.example",
     {},
     "",
     "/@app.tavro.example",
     "",
     ""},
    {"https://evil.example?@app.tavro.example/",
     "https",
     "evil.example",
     {},
     "",
     "/",
     "@app.tavro.example/",
     ""},
    {"https://evil.example#@app.tavro.example/",
     "https",
     "evil.example",
     {},
     "",
     "/",
     "",
     "@app.tavro.example/"},
    // Browsers skip any run of slashes before a web URL's authority.
    {"https:/\\evil.example/x", "https", "evil.example", {}, "", "/x", "", ""},
    {"https:evil.example", "https", "evil.example", {}, "", "/", "", ""},
    // Tabs and line breaks are dropped, outer spaces trimmed.
    {" https://app.tavro.ex\tample/\n ", "https", "app.tavro.example", {}, "", "/", "", ""},
    {"java\tscript:alert(1)", "javascript", std::nullopt, {}, "", "alert(1)", "", ""},
    // Hosts in their canonical spelling.
    {"https://app%2Etavro.example/", "https", "app.tavro.example", {}, "", "/", "", ""},
    {"http://0x7f.1/", "http", "127.0.0.1", {}, "", "/", "", ""},
    {"http://2130706433/", "http", "127.0.0.1", {}, "", "/", "", ""},
    {"http://127.0.0.1./", "http", "127.0.0.1", {}, "", "/", "", ""},
    {"http://[::1]:1420/", "http", "[::1]", 1420, "", "/", "", ""},
    {"http://[0:0:0:0:0:0:0:1]/", "http", "[::1]", {}, "", "/", "", ""},
    {"http://[::FFFF:127.0.0.1]/", "http", "[::ffff:7f00:1]", {}, "", "/", "", ""},
    {"http://[2001:db8:0:0:1:0:0:1]/", "http", "[2001:db8::1:0:0:1]", {}, "", "/", "", ""},
    // Dot segments resolve as in a browser.
    {"https://h/a/./b/../c", "https", "h", {}, "", "/a/c", "", ""},
    {"https://h/a/%2e%2E/", "https", "h", {}, "", "/", "", ""},
    {"https://h/a\\b", "https", "h", {}, "", "/a/b", "", ""},
    // File URLs always have a host; the local machine's is empty.
    {"file:///etc/passwd", "file", "", {}, "", "/etc/passwd", "", ""},
    {"file://localhost/etc/passwd", "file", "", {}, "", "/etc/passwd", "", ""},
    {"file:/tmp/x", "file", "", {}, "", "/tmp/x", "", ""},
    {"file://server/share", "file", "server", {}, "", "/share", "", ""},
    // Schemes without an authority.
    {"mailto:a@app.tavro.example", "mailto", std::nullopt, {}, "", "a@app.tavro.example", "", ""},
    {"tel:+5511999999999", "tel", std::nullopt, {}, "", "+5511999999999", "", ""},
    {"about:blank", "about", std::nullopt, {}, "", "blank", "", ""},
    {"data:text/html,<b>hi</b>", "data", std::nullopt, {}, "", "text/html,<b>hi</b>", "", ""},
    {"tavro://localhost/index.html", "tavro", "localhost", {}, "", "/index.html", "", ""},
    {"Foo://User@Host:99/p", "foo", "Host", 99, "User", "/p", "", ""},
};

TEST(UrlParse, SplitsAsABrowserWould) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    const auto parts = parse(c.input);
    // Stops the test at the first input that is refused, because the checks below read through the
    // result.
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, c.scheme);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->userinfo, c.userinfo);
    EXPECT_EQ(parts->path, c.path);
    EXPECT_EQ(parts->query, c.query);
    EXPECT_EQ(parts->fragment, c.fragment);
  }
}

// The refusals come from different stages. Some texts have no valid scheme, and some have no host
// left once slashes, userinfo or port are taken away. Others break a numeric limit: 256 does not
// fit a byte, 0x100000000 is 2^32 and so one past the largest IPv4 value, 09 is no octal number,
// and nine groups are one too many for IPv6. A file URL may carry neither a port nor a user.
TEST(UrlParse, RefusesWhatIsNoAbsoluteUrl) {
  const char* const kRefused[] = {
      "",
      "   ",
      "/relative/path",
      "app.tavro.example",
      "1http://x/",
      "://x",
      "ht tp://x/",
      "null",
      "https://",
      "https:///",
      "https://@/",
      "https://:443/",
      "https://host:99999/",
      "https://host:44a/",
      "https://ho st/",
      "https://a<b/",
      "https://[::1/",
      "https://[::1]x/",
      "https://[1:2:3:4:5:6:7:8:9]/",
      "https://[::1::2]/",
      "http://256.0.0.1/",
      "http://1.2.3.4.5/",
      "http://0x100000000/",
      "http://09.0.0.1/",
      "https://h%00st/",
      "https://\xef\xbd\x81pp.tavro.example/",
      "file://host:80/x",
      "file://user@host/x",
      "foo://user@:1/",
      // A backslash ends no authority outside the web schemes, and it is no
      // host character either.
      "foo://h\\x/y",
  };
  for (const char* input : kRefused) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(parse(input));
  }
}

// The messages are compared whole, so a change of wording in the parser has to be made here too. A
// user with nothing after the '@' gets the same message as a URL with no host at all.
TEST(UrlParse, NamesWhyATextIsRefused) {
  const struct {
    const char* input;
    const char* text;
  } kRefusals[] = {
      {"/relative/path", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://user@/", "empty host"},
      {"https://host:99999/", "invalid port number"},
      {"https://ho st/", "invalid domain character"},
      {"https://[::1/", "invalid IPv6 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"https://\xef\xbd\x81pp.tavro.example/", "invalid international domain name"},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.input);
    const auto parts = tavro::url::parse_with_error(c.input);
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error(), c.text);
  }
  // The variant that reports errors must also accept a good URL, not just explain bad ones.
  EXPECT_TRUE(tavro::url::parse_with_error("https://app.tavro.example/x"));
}

// A scheme without a default port gives nullopt rather than 0, so callers can tell it from a real
// port number.
TEST(UrlParse, DefaultPorts) {
  EXPECT_EQ(tavro::url::default_port("https"), 443);
  EXPECT_EQ(tavro::url::default_port("http"), 80);
  EXPECT_EQ(tavro::url::default_port("file"), std::nullopt);
  EXPECT_EQ(tavro::url::default_port("mailto"), std::nullopt);
}

// The origin of a frame's URL, compared with the Origin header the engine
// sent for that frame's calls.
TEST(UrlOrigin, WrittenAsTheEngineWritesAnOriginHeader) {
  // An origin is scheme, host and port, with the port left out when it is the scheme's default:
  // 443 on https and 80 on http vanish, 8443 and 1420 stay. Userinfo is dropped and the host is
  // lowered. The custom tavro scheme has an origin because it has a host, while about, data and
  // file URLs give nullopt, as does a text that does not parse.
  const struct {
    const char* url;
    std::optional<std::string> origin;
  } cases[] = {
      {"https://app.tavro.example/login?x#y", "https://app.tavro.example"},
      {"https://app.tavro.example:443/", "https://app.tavro.example"},
      {"https://sub.app.tavro.example:8443/a", "https://sub.app.tavro.example:8443"},
      {"http://localhost:1420/", "http://localhost:1420"},
      {"https://user:pw@App.Tavro.Example/", "https://app.tavro.example"},
      {"http://[::1]:80/", "http://[::1]"},
      {"tavro://localhost/index.html", "tavro://localhost"},
      {"about:blank", std::nullopt},
      {"about:srcdoc", std::nullopt},
      {"data:text/html,x", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tavro::url::origin(c.url), c.origin) << c.url;
  }
}

}  // namespace
