// What the Windows build asks the update service for, run under Wine. The
// build ships as the NSIS installer, so its own manifest entry comes before
// the plain one for the system and processor.

#include <gtest/gtest.h>

#include "framework/updater/check.h"
#include "framework/updater/install.h"
#include "framework/updater/manifest.h"
#include "lib/context.h"

namespace tavro::fw::update {
namespace {

TEST(WindowsUpdateBuild, TheInstallerBuildTakesItsOwnManifestEntryFirst) {
  const CheckInputs inputs = build_check_inputs();
  EXPECT_EQ(inputs.target, "windows");
  EXPECT_EQ(inputs.arch, "x86_64");
  EXPECT_EQ(inputs.kind, "nsis");

  const auto manifest = read_manifest(Json::parse(R"({
    "version": "9.0.0",
    "platforms": {
      "windows-x86_64": {"url": "https://x.example/plain", "signature": "a"},
      "windows-x86_64-nsis": {"url": "https://x.example/nsis", "signature": "b"}
    }
  })"));
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  const auto entry = choose_platform(*manifest, inputs);
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_EQ(entry->url, "https://x.example/nsis");

  // The install step and the page-facing commands read the same kind.
  EXPECT_EQ(InstallOptions{}.package_kind, "nsis");
  const auto context = build_context();
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ((*context)->bundle_type, "nsis");
}

}  // namespace
}  // namespace tavro::fw::update
