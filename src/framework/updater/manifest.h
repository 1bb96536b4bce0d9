#pragma once

// The update manifest: reading it field by field, choosing this platform's
// entry, deciding whether it is newer, and filling the URL variables of an
// endpoint. Everything here is pure; the network side is in check.h.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/semver.h"

namespace tavro::fw::update {

struct PlatformEntry {
  std::string url;
  std::string signature;
  // The platform keys the entry was chosen for (choose_platform): its key in
  // the "platforms" map, or every key this build looked for when the
  // manifest's single entry serves them all. Empty in a manifest as read.
  std::vector<std::string> keys;
};

struct Manifest {
  Version version;
  std::optional<std::string> notes;
  // The publication date in canonical RFC 3339 form (see core/datetime.h),
  // as the reply of the page-facing check gives it.
  std::optional<std::string> pub_date;
  // The "platforms" map, or nothing for the single-platform form, whose
  // top-level "url" and "signature" serve every key.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> single;
  // The manifest as it was received ("rawJson").
  Json raw;
};

// Reads a decoded manifest; fails with the fixed texts of the format
// ("missing field `version`", "duplicate field `version`", ...). A manifest
// nesting deeper than 128 levels is refused, so that `raw` can be copied and
// written without deep recursion.
Result<Manifest> read_manifest(const Json& json);

// What a check is made for. Fixed per build (see check_inputs() in check.h).
struct CheckInputs {
  Version current;
  std::string target;  // "linux", "windows"
  std::string arch;    // "x86_64", ...
  std::string kind;    // "deb", "rpm", "appimage", "msi", "nsis" or "unknown"
};

// The entry for these inputs: target-arch-kind (left out for "unknown"),
// then target-arch. `target_override` is the page's "target": then it is
// the only key, with its own failure text.
Result<PlatformEntry> choose_platform(const Manifest& manifest, const CheckInputs& inputs,
                                      const std::optional<std::string>& target_override = {});

enum class Downgrades { Refused, Allowed };
// Newer by precedence, then by build metadata; with downgrades allowed, any
// other version counts.
bool is_update(const Version& offered, const Version& current, Downgrades downgrades);

// Replaces the URL variables of an endpoint (encoded forms first, then the
// plain ones). The result is URL text still to be parsed.
std::string fill_endpoint(std::string_view endpoint, const CheckInputs& inputs);

}  // namespace tavro::fw::update
