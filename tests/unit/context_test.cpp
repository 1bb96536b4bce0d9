// The application context built from the built-in settings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "framework/plugins/updater_config.h"
#include "lib/context.h"

namespace tavro {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The parsed version is checked next to its text: "0.1.2" has to give the number 1 for minor, so a
// version carried along only as a string would not pass.
TEST(Context, CarriesTheBuiltInIdentityAndPackage) {
  auto context = build_context();
  ASSERT_TRUE(context.ok()) << context.error();
  // The first star opens the result and the second follows the pointer inside it, so the check for
  // ok has to come first.
  const fw::Context& c = **context;
  EXPECT_EQ(c.product_name, "Tavro");
  EXPECT_EQ(c.version, "0.1.2");
  EXPECT_EQ(c.package.version.to_string(), "0.1.2");
  EXPECT_EQ(c.package.version.minor, 1u);
  EXPECT_EQ(c.package.description, "Shell desktop do Tavro");
  EXPECT_EQ(c.package.package_name, "tavro-desktop");
  EXPECT_EQ(c.identifier, "example.tavro.app");
  EXPECT_EQ(c.default_window_icon.size(), 4096u);
  // core, then the dialog, opener, process and updater namespaces, and last
  // the script that freezes them all
  ASSERT_EQ(c.page_scripts.size(), 7u);
  EXPECT_THAT(std::string(c.page_scripts[0]), HasSubstr("TavroShell"));
  // The freezing script has to be last: properties added to a frozen object do not stick, so a
  // namespace script placed after it would have no effect.
  EXPECT_THAT(std::string(c.page_scripts[6]), HasSubstr("Object.freeze(shell)"));
  EXPECT_EQ(c.grants.size(), 113u);
}

TEST(Context, ServesTheBootPageDecompressedWithItsContentType) {
  auto context = build_context();
  ASSERT_TRUE(context.ok());
  auto html = fw::load_asset(**context, "/index.html");
  ASSERT_TRUE(html);
  EXPECT_THAT(*html, HasSubstr("<html lang=\"pt-BR\">"));
  // The path without its leading slash and the bare "/" both have to lead to the same page as
  // "/index.html".
  EXPECT_EQ(fw::load_asset(**context, "index.html"), html);
  EXPECT_EQ(fw::load_asset(**context, "/"), html);
  auto script = fw::load_asset(**context, "/boot.js");
  ASSERT_TRUE(script);
  EXPECT_THAT(*script, HasSubstr("app_reachable"));
  EXPECT_FALSE(fw::load_asset(**context, "/missing.js"));
  // The parent step is not resolved away: if it were, this path would become "/index.html" and the
  // page would be found.
  EXPECT_FALSE(fw::load_asset(**context, "/../index.html"));
  EXPECT_EQ(fw::content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(fw::content_type_for("/boot.js"), "text/javascript; charset=utf-8");
}

TEST(Context, TheUpdaterFindsOneEndpointOnTheServiceAndThePassiveMode) {
  auto context = build_context();
  ASSERT_TRUE(context.ok());
  // at() throws when there is no "updater" entry, which fails the test here instead of adding an
  // empty one.
  const Json& settings = (*context)->plugin_settings.at("updater");
  auto config = fw::UpdaterConfig::from_json(settings);
  ASSERT_TRUE(config.ok()) << config.error();
  ASSERT_EQ(config->endpoints.size(), 1u);
  EXPECT_EQ(config->endpoints[0], "https://app.tavro.example/download/latest.json");
  EXPECT_EQ(config->install_mode, fw::InstallMode::Passive);
  EXPECT_TRUE(config->installer_args.empty());
  // The key is the base64 text of a minisign public-key file.
  EXPECT_EQ(config->pubkey.size(), 152u);
  auto file = base64::decode(config->pubkey);
  ASSERT_TRUE(file.ok());
  EXPECT_THAT(*file, StartsWith("untrusted comment: minisign public key"));
  EXPECT_EQ((*context)->plugin_settings.size(), 1u);
}

// Each row spoils one setting, and the expected text ties the failure to that setting rather than
// to some other step of the build.
TEST(Context, ABuiltInValueThatDoesNotParseFailsTheBuild) {
  const struct {
    void (*change)(config::Settings&);
    const char* text;
  } cases[] = {
      {[](config::Settings& s) { s.version = "0.1"; }, "invalid package version"},
      {[](config::Settings& s) { s.version = "01.1.2"; }, "leading zero"},
      {[](config::Settings& s) { s.service_origin = "app.tavro.example"; }, "service origin"},
  };
  for (const auto& c : cases) {
    // Taken anew for each row, so that the change made by one row does not carry over into the
    // next.
    auto settings = config::Settings::built_in();
    c.change(settings);
    auto context = build_context(settings);
    ASSERT_FALSE(context.ok());
    EXPECT_THAT(context.error(), HasSubstr(c.text));
  }
}

// Both slashes at the end have to go before the path is joined on; otherwise the address would
// read "example//" or "example///" before "download".
TEST(Context, AServiceOriginWithTrailingSlashesGivesTheSameEndpoint) {
  auto settings = config::Settings::built_in();
  settings.service_origin = "https://app.tavro.example//";
  auto context = build_context(settings);
  ASSERT_TRUE(context.ok());
  EXPECT_EQ((*context)->plugin_settings["updater"]["endpoints"][0],
            "https://app.tavro.example/download/latest.json");
}

}  // namespace
}  // namespace tavro
