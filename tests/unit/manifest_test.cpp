/*
 * Feeds JSON text through the manifest reader and checks the fields it yields or the exact fault
 * text. A manifest has two forms, a map of platform entries or a single url and signature, and the
 * later tests build on what was read: one picks the entry for a system, one compares versions, one
 * fills in endpoint addresses. These steps take their inputs as plain values, so no network or
 * files are involved. Most tests are tables whose rows name the input and the expected result.
 */
#include "framework/updater/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::fw::update {
namespace {

// A bad version text is recorded as a failure and the test goes on with a default version, since a
// function that returns a value cannot use ASSERT.
Version version(const char* text) {
  auto v = Version::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Version{};
}

Result<Manifest> read(const std::string& text) {
  // The text is parsed beforehand, so these tests concern a manifest's content and not its JSON
  // syntax.
  return read_manifest(Json::parse(text));
}

const char* const kEntry = R"({"url": "https://dl.example/a.exe", "signature": "c2ln"})";

// The fields must not be empty, because a comma follows them. The platform entry is valid, so a
// fault can only come from the fields: "version": "1.0.0" becomes {"version": "1.0.0",
// "platforms": {...}}.
std::string with_platforms(const std::string& fields) {
  return "{" + fields + R"(, "platforms": {"windows-x86_64": )" + kEntry + "}}";
}

TEST(Manifest, ReadsBothFormsAndKeepsTheRawManifest) {
  auto multi = read(R"({"version": "vv1.2.3-rc.1+b7", "notes": "Fixes", "pub_date":
      "2024-02-29T23:59:60.500-00:00", "unknown": [1, {"x": null}], "url": 5,
      "platforms": {"windows-x86_64-nsis": {"url": "https://dl.example/n.exe", "signature": "bg==",
                    "extra": true},
                    "linux-x86_64": {"url": "https://dl.example/l.AppImage", "signature": "bA=="}}})");
  ASSERT_TRUE(multi.ok()) << multi.error();
  // Both leading "v"s are dropped, while the pre-release and build parts are kept.
  EXPECT_EQ(multi->version.to_string(), "1.2.3-rc.1+b7");
  EXPECT_EQ(multi->notes, "Fixes");
  // The date is normalised: the fraction .500 shrinks to .5 and the offset -00:00 becomes Z. The
  // leap second 60 and the leap day are accepted.
  EXPECT_EQ(multi->pub_date, "2024-02-29T23:59:60.5Z");
  ASSERT_TRUE(multi->platforms.has_value());
  EXPECT_EQ(multi->platforms->size(), 2u);
  EXPECT_EQ(multi->platforms->at("windows-x86_64-nsis").url, "https://dl.example/n.exe");
  EXPECT_EQ(multi->platforms->at("linux-x86_64").signature, "bA==");
  // With platforms present, the top-level url is not read as part of the single form. That is why
  // the number 5 there is no fault and survives in the raw manifest.
  EXPECT_FALSE(multi->single.has_value());
  EXPECT_EQ(multi->raw["unknown"][1]["x"], nullptr);
  EXPECT_EQ(multi->raw["url"], 5);

  // "name" stands for "version"; nulls count as absent.
  auto single = read(R"({"name": "0.2.0", "notes": null, "pub_date": null, "platforms": null,
      "url": "https://dl.example/s.exe", "signature": "c2ln"})");
  ASSERT_TRUE(single.ok()) << single.error();
  EXPECT_EQ(single->version.to_string(), "0.2.0");
  EXPECT_FALSE(single->notes.has_value());
  EXPECT_FALSE(single->pub_date.has_value());
  EXPECT_FALSE(single->platforms.has_value());
  ASSERT_TRUE(single->single.has_value());
  EXPECT_EQ(single->single->url, "https://dl.example/s.exe");
  EXPECT_EQ(single->single->signature, "c2ln");
}

TEST(Manifest, RefusesWithTheTextOfTheFault) {
  struct Case {
    std::string json;
    std::string fault;
  };
  // Some rows differ only slightly. "name" and "version" count as one field, so giving both is a
  // duplicate even with equal values. A lower-case "v" is stripped, which leaves "v1.2" without a
  // patch number, but "V" is an invalid character. A null url is a type fault inside a platform
  // entry, while in the single form it counts as absent. 29 February fails for 2023 although the
  // test above accepts it for 2024.
  const Case cases[] = {
      {R"([1])", "invalid type: sequence, expected an update manifest object"},
      {with_platforms(R"("notes": "x")"), "missing field `version`"},
      {with_platforms(R"("version": "1.0.0", "name": "1.0.0")"), "duplicate field `version`"},
      {with_platforms(R"("version": 1)"),
       "invalid type: integer `1`, expected a string in field `version`"},
      {with_platforms(R"("name": null)"), "invalid type: null, expected a string in field `name`"},
      {with_platforms(R"("version": "v1.2")"),
       "unexpected end of input while parsing patch version number"},
      {with_platforms(R"("version": "V1.2.3")"),
       "unexpected character 'V' in major version number"},
      {with_platforms(R"("version": "1.0.0", "notes": ["a"])"),
       "invalid type: sequence, expected a string or null in field `notes`"},
      {with_platforms(R"("version": "1.0.0", "pub_date": "2024-13-01T00:00:00Z")"),
       "invalid value for `pub_date`: month 13 is out of range, expected 01 to 12"},
      {with_platforms(R"("version": "1.0.0", "pub_date": "2023-02-29T00:00:00Z")"),
       "invalid value for `pub_date`: day 29 does not exist in February 2023"},
      {with_platforms(R"("version": "1.0.0", "pub_date": 1700000000)"),
       "invalid type: integer `1700000000`, expected a string or null in field `pub_date`"},
      {R"({"version": "1.0.0", "platforms": []})",
       "invalid type: sequence, expected a map of platform entries in field `platforms`"},
      {R"({"version": "1.0.0", "platforms": {"a": "https://x.example"}})",
       "invalid type: string \"https://x.example\", expected a platform entry object in platform "
       "`a`"},
      {R"({"version": "1.0.0", "platforms": {"a": {"signature": "c2ln"}}})",
       "missing field `url` in platform `a`"},
      {R"({"version": "1.0.0", "platforms": {"a": {"url": "https://x.example/"}}})",
       "missing field `signature` in platform `a`"},
      {R"({"version": "1.0.0", "platforms": {"a": {"url": "/a.exe", "signature": "c2ln"}}})",
       "invalid value: string \"/a.exe\", expected an absolute URL in field `url` in platform `a`"},
      {R"({"version": "1.0.0", "platforms": {"a": {"url": null, "signature": "c2ln"}}})",
       "invalid type: null, expected a string in field `url` in platform `a`"},
      {R"({"version": "1.0.0", "platforms": {"a": {"url": "https://x.example/", "signature": 1}}})",
       "invalid type: integer `1`, expected a string in field `signature` in platform `a`"},
      // The single-platform form.
      {R"({"version": "1.0.0", "signature": "c2ln"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": null, "signature": "c2ln"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "https://x.example/a.exe"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.0", "platforms": null, "url": "https://x.example/", "signature": null})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "a.exe", "signature": "c2ln"})",
       "invalid value: string \"a.exe\", expected an absolute URL in field `url`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto manifest = read(c.json);
    ASSERT_FALSE(manifest.ok());
    // The whole text is compared, so rewording a message in the reader means changing this table
    // too.
    EXPECT_EQ(manifest.error(), c.fault);
  }
}

// Copying or writing a JSON value recurses once per level, so a manifest
// carrying a deeply nested (ignored) member must be refused, not kept.
TEST(Manifest, DeepNestingIsRefusedWithoutRecursion) {
  auto nested = [](std::size_t levels) {
    Json value = Json::array();
    // The first array is already one level, so the loop starts at 1: nested(3) gives [[[]]]. Each
    // round moves the value into the next array, because a copy would recurse through all the
    // levels built so far.
    for (std::size_t i = 1; i < levels; ++i) value = Json::array({std::move(value)});
    Json manifest = Json::parse(with_platforms(R"("version": "1.0.0")"));
    manifest["ignored"] = std::move(value);
    return manifest;
  };
  // With the manifest object around it this makes 101 levels, below the limit of 128.
  auto kept = read_manifest(nested(100));
  ASSERT_TRUE(kept.ok()) << kept.error();
  // Equal lengths show that the ignored member was kept whole. Writing the values out recurses,
  // which is harmless at this depth.
  EXPECT_EQ(kept->raw.dump().size(), nested(100).dump().size());

  // The value is handed over as a temporary and is not written out afterwards, so the test itself
  // does not recurse through 200,000 levels.
  auto refused = read_manifest(nested(200000));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "the update manifest nests deeper than 128 levels");
}

TEST(Manifest, ChoosesThePlatformEntryByKeyOrder) {
  // The last three inputs form the keys in order: "windows-x86_64-nsis" is tried first, then
  // "windows-x86_64". The kind "unknown" leaves just the second.
  const CheckInputs windows{version("0.1.2"), "windows", "x86_64", "nsis"};
  const CheckInputs unknown_kind{version("0.1.2"), "windows", "x86_64", "unknown"};
  const CheckInputs linux_deb{version("0.1.2"), "linux", "aarch64", "deb"};
  const CheckInputs linux_x64_deb{version("0.1.2"), "linux", "x86_64", "deb"};
  const std::string both = R"({"version": "1.0.0", "platforms": {
      "windows-x86_64-nsis": {"url": "https://x.example/nsis", "signature": "a"},
      "windows-x86_64": {"url": "https://x.example/plain", "signature": "b"},
      "linux-aarch64": {"url": "https://x.example/linux", "signature": "c"}}})";
  // The msi entry is a decoy: an nsis build must fall back to the plain entry and not take another
  // kind's.
  const std::string plain_only = R"({"version": "1.0.0", "platforms": {
      "windows-x86_64": {"url": "https://x.example/plain", "signature": "b"},
      "windows-x86_64-msi": {"url": "https://x.example/msi", "signature": "d"}}})";
  const std::string linux_both = R"({"version": "1.0.0", "platforms": {
      "linux-x86_64": {"url": "https://x.example/plain", "signature": "g"},
      "linux-x86_64-deb": {"url": "https://x.example/deb", "signature": "h"}}})";
  const std::string none = R"({"version": "1.0.0", "platforms": {
      "darwin-aarch64": {"url": "https://x.example/mac", "signature": "e"}}})";
  const std::string single =
      R"({"version": "1.0.0", "url": "https://x.example/one", "signature": "f"})";
  // An empty map is still the platforms form, so the fault speaks of a missing platform and not of
  // a missing url.
  const std::string empty = R"({"version": "1.0.0", "platforms": {}})";

  struct Case {
    const char* name;
    // The references lead to the locals above, which live as long as the table does.
    const std::string& manifest;
    const CheckInputs& inputs;
    // Empty means no override. When one is given, it replaces the whole list of keys, and nothing
    // is tried after it.
    std::optional<std::string> target;
    std::string url_or_fault;
  };
  // An override for windows-x86_64-msi fails on the first manifest even though windows-x86_64 is
  // there, and its fault names that one key. Without an override the fault lists the keys in the
  // order they were tried. The single form has no keys, so it serves an override such as
  // "anything" as well.
  const Case cases[] = {
      {"kind first", both, windows, {}, "https://x.example/nsis"},
      {"kind left out when unknown", both, unknown_kind, {}, "https://x.example/plain"},
      {"falls back to target-arch", plain_only, windows, {}, "https://x.example/plain"},
      {"other target", both, linux_deb, {}, "https://x.example/linux"},
      {"a .deb build takes its own entry first",
       linux_both,
       linux_x64_deb,
       {},
       "https://x.example/deb"},
      {"single form serves every key", single, windows, {}, "https://x.example/one"},
      {"single form serves an override", single, windows, "anything", "https://x.example/one"},
      {"override is the only key", both, windows, "linux-aarch64", "https://x.example/linux"},
      {"no entry",
       none,
       windows,
       {},
       "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were "
       "found in the response `platforms` object"},
      {"no entry, unknown kind",
       empty,
       unknown_kind,
       {},
       "None of the fallback platforms `[\"windows-x86_64\"]` were found in the response "
       "`platforms` object"},
      {"override not found", both, windows, "windows-x86_64-msi",
       "the platform `windows-x86_64-msi` was not found in the response `platforms` object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = read(c.manifest);
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    auto entry = choose_platform(*manifest, c.inputs, c.target);
    // One column holds either result, so an unexpected fault shows its text next to the url that
    // was wanted.
    EXPECT_EQ(entry.ok() ? entry->url : entry.error(), c.url_or_fault);
  }
}

TEST(Manifest, IsUpdateComparesWithBuildMetadataAndRefusesDowngrades) {
  struct Case {
    const char* offered;
    const char* current;
    // This is the expected answer of is_update under that setting, not whether the update is
    // turned down.
    bool refused;  // with downgrades refused
    bool allowed;  // with downgrades allowed
  };
  // With downgrades refused the offer must be higher; with them allowed it only has to differ. So
  // 0.1.2 over 0.1.2 is no update either way, and 0.1.1 over 0.1.2 is one only when allowed. Build
  // metadata counts in the order: 0.1.2+2 is above 0.1.2+1, and 0.1.2 without any is below both. A
  // pre-release such as 0.1.2-rc.1 is below its release.
  const Case cases[] = {
      {"0.1.3", "0.1.2", true, true},     {"0.1.2", "0.1.2", false, false},
      {"0.1.1", "0.1.2", false, true},    {"0.1.2-rc.1", "0.1.2", false, true},
      {"0.1.2+2", "0.1.2+1", true, true}, {"0.1.2", "0.1.2+1", false, true},
      {"1.0.0", "0.99.99", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + " over " + c.current);
    EXPECT_EQ(is_update(version(c.offered), version(c.current), Downgrades::Refused), c.refused);
    EXPECT_EQ(is_update(version(c.offered), version(c.current), Downgrades::Allowed), c.allowed);
  }
}

TEST(Manifest, FillsEndpointVariables) {
  const CheckInputs windows{version("0.1.2"), "windows", "x86_64", "nsis"};
  // The "+" in this version tests the encoding, since a bare "+" in a query is often read as a
  // space.
  const CheckInputs built{version("1.0.0-rc.1+build.5"), "linux", "aarch64", "unknown"};
  struct Case {
    const char* endpoint;
    const CheckInputs& inputs;
    const char* url;
  };
  // The braces are recognised as written or as the upper-case escapes %7B and %7D. An endpoint
  // without variables has to come back unchanged.
  const Case cases[] = {
      {"https://a.example/download/latest.json", windows, "https://a.example/download/latest.json"},
      {"https://a.example/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}", windows,
       "https://a.example/windows/x86_64/0.1.2?k=nsis"},
      {"https://a.example/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/"
       "%7B%7Bbundle_type%7D%7D",
       windows, "https://a.example/windows-x86_64/0.1.2/nsis"},
      // Every occurrence, both forms in one URL; "+" is percent-encoded.
      {"https://a.example/%7B%7Bcurrent_version%7D%7D?v={{current_version}}&t={{target}}{{target}}",
       built, "https://a.example/1.0.0-rc.1%2Bbuild.5?v=1.0.0-rc.1%2Bbuild.5&t=linuxlinux"},
      // Unknown variables and lower-case escapes are left alone.
      {"https://a.example/{{version}}/%7b%7btarget%7d%7d/{{ target }}", windows,
       "https://a.example/{{version}}/%7b%7btarget%7d%7d/{{ target }}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(fill_endpoint(c.endpoint, c.inputs), c.url);
  }
}

}  // namespace
}  // namespace tavro::fw::update
