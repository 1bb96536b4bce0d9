// GCC 12 warns, wrongly, that std::regex's compiled states may be used
// uninitialised once the sanitizers change its inlining; the warning names
// lines of <functional>, so it is silenced before any header comes in.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "framework/top_frame_rules.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "lib/navigation.h"
#include "navigation_cases.h"

namespace {

using tavro::NavigationDecision;
using tavro::NavigationPolicy;

// The rule list as the engine applies it to one top-frame document: rules in
// order, a "block" rule blocks, an "ignore-previous-rules" rule that matches
// later undoes it. The filters use only the part of the rule language that
// ECMAScript regular expressions read the same way.
class Guard {
 public:
  explicit Guard(const std::string& rules) {
    for (const auto& rule : tavro::Json::parse(rules)) {
      const auto& trigger = rule.at("trigger");
      EXPECT_EQ(trigger.at("resource-type"), tavro::Json::array({"document"}));
      EXPECT_EQ(trigger.at("load-context"), tavro::Json::array({"top-frame"}));
      rules_.push_back({std::regex(trigger.at("url-filter").get<std::string>()),
                        rule.at("action").at("type").get<std::string>()});
    }
  }

  bool admits(const std::string& url) const {
    bool blocked = false;
    for (const auto& rule : rules_) {
      if (!std::regex_search(url, rule.filter)) continue;
      if (rule.action == "block") blocked = true;
      if (rule.action == "ignore-previous-rules") blocked = false;
    }
    return !blocked;
  }

 private:
  struct Rule {
    std::regex filter;
    std::string action;
  };
  std::vector<Rule> rules_;
};

NavigationPolicy shell_policy() {
  return NavigationPolicy(
      {tavro::testing::kAllowedHosts.begin(), tavro::testing::kAllowedHosts.end()},
      std::string(tavro::testing::kPrivateScheme));
}

// The guard restates the navigation policy for the engine, so on URLs in the
// engine's spelling the two must agree; the table says what both must say.
TEST(TopFrameRules, AdmitExactlyWhatThePolicyAllows) {
  const auto policy = shell_policy();
  const Guard guard(tavro::fw::top_frame_rules(
      {.schemes = policy.schemes_allowed_anywhere(), .hosts = policy.allowed_hosts()}));
  const struct {
    std::string_view url;
    bool admitted;
  } cases[] = {
      {"https://app.tavro.example/login", true},
      {"https://app.tavro.example", true},
      {"https://app.tavro.example?q=1", true},
      {"https://app.tavro.example#top", true},
      {"https://a.b.app.tavro.example:8443/x", true},
      {"http://localhost:1420/", true},
      {"http://127.0.0.1:8080/", true},
      {"https://accounts.google.com/o/oauth2/v2/auth?client_id=x", true},
      {"tavro://localhost/index.html", true},
      {"file:///home/x.pdf", true},
      // User information that names a foreign host is no harm...
      {"https://evil.example@app.tavro.example/", true},
      {"https://user:pw@app.tavro.example:8443/", true},
      {"http://evil.example:80@localhost:3000/", true},
      // ...but user information that names an allowed host does not make
      // the real host, after the last "@", an allowed one.
      {"https://app.tavro.example@evil.example/p", false},
      {"https://app.tavro.example:x@evil.example/p", false},
      {"http://localhost:1@evil.example/p", false},
      {"https://app.tavro.example:443@evil.example:8443/p", false},
      {"https://user:pw@app.tavro.example@evil.example/", false},
      {"https://x%40app.tavro.example@evil.example/", false},
      {"http://a.localhost:8080@127.0.0.2/", false},
      // The host's text elsewhere in the URL.
      {"https://evilapp.tavro.example/", false},
      {"https://app.tavro.example.evil.example/", false},
      {"https://evil.example/app.tavro.example/", false},
      {"https://evil.example/?next=https://app.tavro.example/", false},
      {"https://evil.example/#@app.tavro.example/", false},
      {"http://evillocalhost/", false},
      {"mailto:someone@app.tavro.example", false},
      {"data:text/html,x", false},
      {"about:blank", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string url(c.url);
    EXPECT_EQ(guard.admits(url), c.admitted);
    EXPECT_EQ(policy.decide(url).decision == NavigationDecision::Allow, c.admitted);
  }
}

TEST(TopFrameRules, TakeSchemeAndHostLiterally) {
  // Characters that mean something to the rule language stand for
  // themselves: "a+b.example" must not admit "aab.example" or "axb.example".
  const Guard guard(tavro::fw::top_frame_rules({.schemes = {"x-app"}, .hosts = {"a+b.example"}}));
  EXPECT_TRUE(guard.admits("https://a+b.example/"));
  EXPECT_TRUE(guard.admits("x-app:anything"));
  EXPECT_FALSE(guard.admits("https://aab.example/"));
  EXPECT_FALSE(guard.admits("https://a+bxexample/"));
  EXPECT_FALSE(guard.admits("https://evil.example/"));
}

}  // namespace
