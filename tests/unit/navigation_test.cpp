#include "lib/navigation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "core/json.h"
#include "navigation_cases.h"

namespace tavro {

void PrintTo(const NavigationVerdict& verdict, std::ostream* out) {
  *out << (verdict.decision == NavigationDecision::Allow ? "allow" : "refuse")
       << (verdict.open_externally ? ", opened externally" : "");
}

}  // namespace tavro

namespace {

using tavro::NavigationDecision;
using tavro::NavigationPolicy;
using tavro::NavigationVerdict;
using tavro::testing::kNavigationCases;

NavigationPolicy shell_policy() {
  return NavigationPolicy(
      {tavro::testing::kAllowedHosts.begin(), tavro::testing::kAllowedHosts.end()},
      std::string(tavro::testing::kPrivateScheme));
}

TEST(NavigationPolicy, DecidesEveryNavigation) {
  const auto policy = shell_policy();
  for (const auto& c : kNavigationCases) {
    SCOPED_TRACE(c.url);
    const NavigationVerdict expected{c.decision, c.opened_externally};
    EXPECT_EQ(policy.decide(c.url), expected);
  }
}

TEST(NavigationPolicy, NeverOpensAWindowButHandsWebAndMailLinksOn) {
  const auto policy = shell_policy();
  for (const auto& c : kNavigationCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(policy.open_new_window_externally(c.url), c.opened_externally_from_new_window);
  }
}

TEST(NavigationPolicy, ReadsTheBuildSettingsCaseInsensitively) {
  // Build settings are typed by people; the engine's hosts and schemes are
  // lower case, so the entries are taken the same way.
  const NavigationPolicy policy({"App.Tavro.Example"}, "Tavro");
  EXPECT_EQ(policy.decide("https://x.app.tavro.example/").decision, NavigationDecision::Allow);
  EXPECT_EQ(policy.decide("tavro://anything/").decision, NavigationDecision::Allow);
}

TEST(NavigationPolicy, AnEmptyEntryAdmitsNothing) {
  // Taken literally, "ends with '.' + entry" would admit every trailing-dot
  // host for an empty entry.
  const NavigationPolicy policy({"", "localhost"}, "");
  EXPECT_EQ(policy.decide("https://evil.example./"),
            (NavigationVerdict{NavigationDecision::Refuse, true}));
  EXPECT_EQ(policy.decide("custom:///x").decision, NavigationDecision::Refuse);
  // Nor does an empty private scheme make every scheme private.
  EXPECT_EQ(policy.decide("about:blank").decision, NavigationDecision::Refuse);
  EXPECT_EQ(policy.decide("http://localhost/").decision, NavigationDecision::Allow);
}

// The end-to-end test reads the same cases from JSON. This test keeps the two
// in step; run it with TAVRO_WRITE_NAVIGATION_CASES=1 to rewrite the file
// after changing the table.
TEST(NavigationCases, JsonCopyMatchesTheTable) {
  tavro::Json cases = tavro::Json::array();
  for (const auto& c : kNavigationCases) {
    cases.push_back({{"url", c.url},
                     {"decision", c.decision == NavigationDecision::Allow ? "allow" : "refuse"},
                     {"opened_externally", c.opened_externally},
                     {"opened_externally_from_new_window", c.opened_externally_from_new_window}});
  }
  const tavro::Json document = {
      {"allowed_hosts", tavro::testing::kAllowedHosts},
      {"private_scheme", tavro::testing::kPrivateScheme},
      {"cases", cases},
  };
  const std::string expected = document.dump(2) + "\n";

  const auto path =
      std::filesystem::path(TAVRO_SOURCE_DIR) / "tests" / "e2e" / "navigation_cases.json";
  if (const char* write = std::getenv("TAVRO_WRITE_NAVIGATION_CASES"); write && *write == '1') {
    std::ofstream(path, std::ios::binary) << expected;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << path;
  const std::string actual{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The whole text is compared, but not printed: the file is long and
  // the table beside it says what changed.
  EXPECT_TRUE(actual == expected)
      << path << " is out of date; rewrite it with TAVRO_WRITE_NAVIGATION_CASES=1";
}

}  // namespace
