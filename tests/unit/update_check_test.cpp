#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "build_config.h"
#include "framework/updater/check.h"
#include "framework/updater/http.h"
#include "framework/updater/trial.h"
#include "update_server.h"

namespace {

using namespace tavro::fw::update;
using tavro::Json;
using tavro::Version;
using tavro::test::UpdateServer;

// The update service of these tests, with its manifests, made once per
// suite. The inputs are a Linux x86-64 build of version 0.1.2 that
// ships as no particular package kind, so the manifest key is "linux-x86_64".
class UpdateService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<UpdateServer>();
    const auto& s = *server_;

    const auto manifest = [&](const std::string& version, const std::string& key_name) {
      Json entry = {{"url", s.https("/file/installer.bin")}, {"signature", "c2lnbmF0dXJl"}};
      return Json{{"version", version}, {"platforms", {{key_name, entry}}}}.dump();
    };
    s.put("newer.json", manifest("1.0.0", "linux-x86_64"));
    s.put("same.json", manifest("vv0.1.2", "linux-x86_64"));
    s.put("older.json", manifest("0.1.1", "linux-x86_64"));
    s.put("elsewhere.json", manifest("0.1.1", "windows-x86_64-nsis"));
    s.put("no-version.json", R"({"platforms":{}})");
    s.put("page.html", "<!doctype html><title>Tavro</title><p>Em manutenção</p>");
    s.put("bad-utf8.json", "{\"version\":\"1.0.0\",\"notes\":\"\xc3\x28\"}");
    // Valid JSON, but nested far beyond what a recursive reader can take.
    s.put("nested.json", R"({"version":"1.0.0","x":)" + std::string(200'000, '[') +
                             std::string(200'000, ']') + "}");
    Json large = Json::parse(manifest("2.0.0", "linux-x86_64"));
    large["notes"] = std::string(6 * 1024 * 1024, 'n');
    s.put("large.json", large.dump());
  }
  static void TearDownTestSuite() { server_.reset(); }

  static CheckInputs inputs() {
    return CheckInputs{.current = Version::parse("0.1.2").value(),
                       .target = "linux",
                       .arch = "x86_64",
                       .kind = "unknown"};
  }
  static RequestOptions trusting() {
    RequestOptions options;
    options.ca_file = server_->ca();
    return options;
  }
  static CheckRequest request(std::vector<std::string> endpoints) {
    return CheckRequest{
        .endpoints = std::move(endpoints), .inputs = inputs(), .request = trusting()};
  }
  static std::string refused() {
    return "http://127.0.0.1:" + std::to_string(UpdateServer::closed_port()) + "/latest.json";
  }

  static std::unique_ptr<UpdateServer> server_;
};

std::unique_ptr<UpdateServer> UpdateService::server_;

TEST_F(UpdateService, CheckTriesEndpointsInOrder) {
  const auto& s = *server_;
  const std::string down = refused();
  const std::string kFetch = "Could not fetch a valid release JSON from the remote";
  const std::string kDecode = "error decoding response body: ";
  enum class Outcome { NoUpdate, Offer, Error, ErrorPrefix };
  const struct {
    const char* name;
    std::vector<std::string> endpoints;
    Outcome outcome;
    std::string expected;  // the offered version or the failure text
  } kCases[] = {
      {"newer", {s.https("/file/newer.json")}, Outcome::Offer, "1.0.0"},
      {"204 ends the check though endpoints remain",
       {s.https("/status/204"), s.https("/file/newer.json")},
       Outcome::NoUpdate,
       ""},
      {"404 alone", {s.https("/status/404")}, Outcome::Error, kFetch},
      {"500 then a manifest",
       {s.https("/status/500"), s.https("/file/newer.json")},
       Outcome::Offer,
       "1.0.0"},
      {"a redirect to the manifest",
       {s.https("/redirect?to=/file/newer.json")},
       Outcome::Offer,
       "1.0.0"},
      {"HTML ends the check at once",
       {s.https("/file/page.html"), s.https("/file/newer.json")},
       Outcome::ErrorPrefix,
       kDecode},
      {"invalid UTF-8", {s.https("/file/bad-utf8.json")}, Outcome::ErrorPrefix, kDecode},
      {"deep nesting",
       {s.https("/file/nested.json")},
       Outcome::ErrorPrefix,
       kDecode + "recursion limit exceeded"},
      {"a manifest that does not read",
       {s.https("/file/no-version.json"), s.https("/status/404")},
       Outcome::Error,
       "missing field `version`"},
      {"a later manifest forgets the fault",
       {s.https("/file/no-version.json"), s.https("/file/newer.json")},
       Outcome::Offer,
       "1.0.0"},
      {"unreachable, then 404",
       {down, s.https("/status/404")},
       Outcome::ErrorPrefix,
       "error sending request for url (" + down + "): "},
      {"only the last fault counts",
       {s.https("/file/no-version.json"), down},
       Outcome::ErrorPrefix,
       "error sending request for url (" + down + "): "},
      {"unreachable, then a manifest",
       {down, s.https("/file/newer.json")},
       Outcome::Offer,
       "1.0.0"},
      {"an untrusted certificate",
       {s.other("/file/newer.json")},
       Outcome::ErrorPrefix,
       "error sending request for url ("},
      {"the same version with leading v's", {s.https("/file/same.json")}, Outcome::NoUpdate, ""},
      {"older", {s.https("/file/older.json")}, Outcome::NoUpdate, ""},
      {"older, and no entry for this platform",
       {s.https("/file/elsewhere.json")},
       Outcome::Error,
       "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
       "`platforms` object"},
      {"a manifest of several MiB",
       {s.https("/file/large.json?chunked=1")},
       Outcome::Offer,
       "2.0.0"},
      {"not a URL once filled",
       {"/{{target}}/latest.json"},
       Outcome::Error,
       "relative URL without a base"},
      {"no endpoints", {}, Outcome::Error, "Updater does not have any endpoints set."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = check(request(c.endpoints));
    switch (c.outcome) {
      case Outcome::NoUpdate:
        ASSERT_TRUE(result) << result.error();
        EXPECT_FALSE(result->has_value());
        break;
      case Outcome::Offer:
        ASSERT_TRUE(result) << result.error();
        ASSERT_TRUE(result->has_value());
        EXPECT_EQ((*result)->version.to_string(), c.expected);
        EXPECT_EQ((*result)->current.to_string(), "0.1.2");
        EXPECT_EQ((*result)->entry.url, s.https("/file/installer.bin"));
        break;
      case Outcome::Error:
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.expected);
        break;
      case Outcome::ErrorPrefix:
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
        break;
    }
  }
}

TEST_F(UpdateService, CheckSendsTheUpdateHeaders) {
  const auto sent = [](const tavro::fw::update::http::Headers& extra) {
    // The first endpoint fails; the offer names the second, which answered,
    // as the origin the page's headers belong to.
    auto echo = request({server_->https("/status/404"), server_->https("/echo?manifest=1")});
    echo.request.headers = extra;
    const auto result = check(echo);
    EXPECT_TRUE(result && result->has_value()) << (result ? "no offer" : result.error());
    EXPECT_EQ((*result)->request.headers_for, server_->https("/echo?manifest=1"));
    return Json::parse((*result)->manifest.notes.value_or("{}"));
  };
  const auto plain = sent({});
  EXPECT_EQ(plain.value("accept", ""), "application/json");
  EXPECT_EQ(plain.value("user-agent", ""), "tavro-updater/" + std::string(tavro::build::kVersion));
  // The page's own Accept replaces the default rather than joining it.
  const auto own = sent({{"accept", "application/vnd.tavro+json"}, {"X-Channel", "beta"}});
  EXPECT_EQ(own.value("accept", ""), "application/vnd.tavro+json");
  EXPECT_EQ(own.value("x-channel", ""), "beta");
}

TEST_F(UpdateService, CheckRefusesAnUnknownProcessor) {
  auto unknown = request({server_->https("/file/newer.json")});
  unknown.inputs.arch = "riscv64";
  const auto result = check(unknown);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or "
            "`aarch64`.");
}

// A version that could not start here is no update; the one after it is,
// and a state that cannot be read keeps nothing from being offered.
TEST_F(UpdateService, CheckPassesOverAVersionThatCouldNotStart) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavro-refused-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path folder = pattern;
  UpdateState state;
  state.refused = {"1.0.0"};
  ASSERT_TRUE(write_state(folder, state));

  auto refusing = request({server_->https("/file/newer.json")});
  refusing.trial_state = folder;
  const auto passed_over = check(refusing);
  ASSERT_TRUE(passed_over) << passed_over.error();
  EXPECT_FALSE(*passed_over);

  refusing.endpoints = {server_->https("/file/large.json")};
  const auto newer = check(refusing);
  ASSERT_TRUE(newer && *newer);
  EXPECT_EQ((*newer)->version.to_string(), "2.0.0");

  { std::ofstream(folder / kStateFileName, std::ios::trunc) << "{\"format\": 1, \"refused\": ["; }
  refusing.endpoints = {server_->https("/file/newer.json")};
  const auto damaged = check(refusing);
  ASSERT_TRUE(damaged && *damaged);
  EXPECT_EQ((*damaged)->version.to_string(), "1.0.0");
  std::filesystem::remove_all(folder);
}

TEST(BuildCheckInputs, DescribeThisBuild) {
  const auto inputs = build_check_inputs();
  EXPECT_EQ(inputs.current.to_string(), tavro::build::kVersion);
  EXPECT_EQ(inputs.target, "linux");
#if defined(__x86_64__)
  EXPECT_EQ(inputs.arch, "x86_64");
#endif
}

}  // namespace
