/*
 * Checks semantic version handling in three table-driven tests: text that parses, text that is
 * refused, and the order of parsed versions. Accepted text goes through Version::parse, is
 * compared part by part and is written back with to_string, so a loss in either direction shows.
 * The ordering test also builds its values with parse, so a parsing fault can make it fail as
 * well.
 */
#include "core/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro {
namespace {

TEST(Semver, ParsesPartsAndWritesCanonicalText) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // Identifiers are compared as strings, which is what lets build metadata "007" keep its zeros
  // when written back. The last row is 2^64 - 1, the largest value a 64-bit part can hold.
  const Case cases[] = {
      {"0.1.2", 0, 1, 2, {}, {}},
      {"10.20.30", 10, 20, 30, {}, {}},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
      {"1.0.0-alpha-1.x-y", 1, 0, 0, {"alpha-1", "x-y"}, {}},
      {"1.0.0+build.007", 1, 0, 0, {}, {"build", "007"}},
      {"1.0.0-rc.1+exp.sha-5114f85", 1, 0, 0, {"rc", "1"}, {"exp", "sha-5114f85"}},
      {"1.0.0-0A.is.legal", 1, 0, 0, {"0A", "is", "legal"}, {}},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Version::parse(c.text);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(Semver, RefusesWithTextNamingTheFault) {
  struct Case {
    const char* text;
    const char* fault;
  };
  // Messages are matched in full, so rewording one in the parser means changing its row here. The
  // row with 18446744073709551616 is one past the largest accepted number, and the one with
  // \xc3\xa9 expects only the first byte of a two-byte UTF-8 character to be reported, in hex.
  const Case cases[] = {
      {"", "empty string, expected a semantic version"},
      {"1", "unexpected end of input while parsing minor version number"},
      {"1.2", "unexpected end of input while parsing patch version number"},
      {"1.2.3.4", "unexpected character '.' after patch version number"},
      {"1..3", "empty minor version number"},
      {"01.2.3", "invalid leading zero in major version number"},
      {"1.2.3 ", "unexpected character ' ' in patch version number"},
      {"v1.2.3", "unexpected character 'v' in major version number"},
      {"1.2.\xc3\xa9", "unexpected character byte 0xC3 in patch version number"},
      {"18446744073709551616.0.0",
       "major version number 18446744073709551616 is larger than 18446744073709551615"},
      {"1.2.3-", "empty identifier in pre-release version"},
      {"1.2.3-a..b", "empty identifier in pre-release version"},
      {"1.2.3-01", "invalid leading zero in pre-release version identifier 01"},
      {"1.2.3-a_b", "unexpected character '_' in pre-release version"},
      {"1.2.3+", "empty identifier in build metadata"},
      {"1.2.3+a+b", "unexpected character '+' in build metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = Version::parse(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), c.fault);
  }
}

// Each row is strictly lower than the next: precedence first, then build
// metadata identifier by identifier as the last tie-breaker.
TEST(Semver, OrdersByPrecedenceThenBuildMetadata) {
  // The position in this array is the expected rank, so a new row must go exactly where it sorts,
  // and no two rows may compare equal.
  const char* ascending[] = {
      "0.9.99",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",  // numeric identifiers compare as numbers
      "1.0.0-alpha",
      "1.0.0-alpha.1",  // more identifiers win when the shared ones are equal
      "1.0.0-alpha.beta",
      "1.0.0-beta.11",
      "1.0.0-beta.99999999999999999999",  // beyond 64 bits, still numeric
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.0+1",
      "1.0.0+2",
      "1.0.0+10",
      "1.0.0+10.a",
      "1.0.0+a",
      "1.0.1",
      "1.2.0",
      "1.10.0",
      "2.0.0",
  };
  std::vector<Version> versions;
  for (const char* text : ascending) {
    auto v = Version::parse(text);
    // Stopping here keeps versions[i] matched to ascending[i]; skipping a failed row would shift
    // all later indexes.
    ASSERT_TRUE(v.ok()) << text << ": " << v.error();
    versions.push_back(*v);
  }
  for (std::size_t i = 0; i < versions.size(); ++i) {
    for (std::size_t j = 0; j < versions.size(); ++j) {
      // Every pair is tried in both directions and each version against itself, so compare must
      // return exactly -1, 0 or 1. For i = 2 and j = 3, "1.0.0-2" against "1.0.0-10" gives -1, and
      // the swapped pair gives 1.
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare(versions[i], versions[j]), expected)
          << ascending[i] << " against " << ascending[j];
    }
  }
}

}  // namespace
}  // namespace tavro
