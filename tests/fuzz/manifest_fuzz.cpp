// Feeds arbitrary JSON text to the manifest reader, the way the update check
// hands it a response body: parsed without exceptions, then read. A manifest
// that is read must hold what the reader promises: a version whose canonical
// text reads back the same, a publication date in canonical form, a platform
// entry or a fixed failure text for this build's keys, and endpoint
// variables that leave no raw "+" of the version in a URL.
//
// The same text is also given to the version and date parsers on their own,
// whose canonical output must read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/datetime.h"
#include "core/json.h"
#include "core/semver.h"
#include "framework/updater/manifest.h"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "manifest invariant broken: %s\n", what);
  std::abort();
}

void check_version_text(std::string_view text) {
  auto version = tavro::Version::parse(text);
  if (!version) {
    if (version.error().empty()) broken("empty version fault");
    return;
  }
  auto again = tavro::Version::parse(version->to_string());
  if (!again || tavro::compare(*again, *version) != 0 ||
      again->to_string() != version->to_string()) {
    broken("canonical version does not read back");
  }
}

void check_date_text(std::string_view text) {
  auto date = tavro::DateTime::parse_rfc3339(text);
  if (!date) return;
  const std::string canonical = date->to_rfc3339();
  auto again = tavro::DateTime::parse_rfc3339(canonical);
  if (!again || again->to_rfc3339() != canonical) broken("canonical date does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_version_text(text);
  check_date_text(text);

  // The JSON library parses without recursion, so any depth is safe here;
  // the reader refuses what would be too deep to copy or write.
  const tavro::Json json = tavro::Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return 0;
  auto manifest = tavro::fw::update::read_manifest(json);
  if (!manifest) {
    if (manifest.error().empty()) broken("empty manifest fault");
    return 0;
  }
  if (manifest->platforms.has_value() == manifest->single.has_value()) {
    broken("exactly one of the two forms must be set");
  }
  if (manifest->raw != json) broken("raw manifest differs from what was read");
  (void)manifest->raw.dump();
  check_version_text(manifest->version.to_string());
  if (manifest->pub_date) {
    auto date = tavro::DateTime::parse_rfc3339(*manifest->pub_date);
    if (!date || date->to_rfc3339() != *manifest->pub_date) broken("pub_date is not canonical");
  }

  const tavro::fw::update::CheckInputs inputs{manifest->version, "windows", "x86_64", "nsis"};
  auto entry = tavro::fw::update::choose_platform(*manifest, inputs);
  if (!entry &&
      !entry.error().starts_with("None of the fallback platforms `[\"windows-x86_64-nsis\", "
                                 "\"windows-x86_64\"]`")) {
    broken("unexpected platform fault");
  }
  const std::string url =
      tavro::fw::update::fill_endpoint("https://u.example/{{current_version}}", inputs);
  if (url.find('+') != std::string::npos) broken("a raw '+' reached the URL");
  return 0;
}
