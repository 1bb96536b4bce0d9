#include "framework/updater/check.h"

#include <cstdint>
#include <span>

#include "build_config.h"
#include "core/url.h"
#include "framework/updater/http.h"
#include "framework/updater/trial.h"

namespace tavro::fw::update {

namespace {

// A manifest is a few kilobytes; this leaves room for long release notes
// while a server that never stops sending cannot fill the memory.
constexpr std::size_t kMaxManifestBytes = 64 * 1024 * 1024;

// The processor this build runs on, in the names the manifest's platform
// keys use; empty for one the update service does not know.
constexpr const char* build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "";
#endif
}

bool is_supported_arch(std::string_view arch) {
  return arch == "x86" || arch == "x86_64" || arch == "arm" || arch == "aarch64";
}

bool is_known_kind(std::string_view kind) {
  for (const std::string_view known : {"deb", "rpm", "appimage", "msi", "nsis"}) {
    if (kind == known) return true;
  }
  return false;
}

}  // namespace

CheckInputs build_check_inputs() {
  CheckInputs inputs;
  auto version = Version::parse(build::kVersion);
  if (version) inputs.current = std::move(*version);
#if defined(_WIN32)
  inputs.target = "windows";
#else
  inputs.target = "linux";
#endif
  inputs.arch = build_arch();
  inputs.kind = is_known_kind(build::kPackageKind) ? build::kPackageKind : "unknown";
  return inputs;
}

Result<std::optional<Offer>> check(const CheckRequest& request) {
  if (request.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  if (!is_supported_arch(request.inputs.arch)) {
    return fail(
        "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or "
        "`aarch64`.");
  }
  CheckInputs inputs = request.inputs;
  if (request.target) inputs.target = *request.target;

  const http::Headers defaults = {{"Accept", "application/json"}};
  std::string answered;  // the endpoint the manifest came from

  // Only the last failure is reported: a later endpoint's fault says more
  // about where the check ended than an earlier one's.
  std::optional<std::string> failure;
  std::optional<Manifest> manifest;
  for (const auto& endpoint : request.endpoints) {
    const std::string url = fill_endpoint(endpoint, inputs);
    if (auto parsed = url::parse_with_error(url); !parsed) return std::move(parsed).take_error();

    std::string body;
    bool too_large = false;
    http::Handlers handlers;
    // Only a successful answer with content has a body worth reading. Its
    // announced length, when it is within bounds, spares the copies of a
    // growing buffer.
    handlers.head = [&body](const http::Head& head) {
      if (head.status < 200 || head.status > 299 || head.status == 204) return false;
      const auto length = http::parse_content_length(head.header("Content-Length").value_or(""));
      if (length && *length <= kMaxManifestBytes) body.reserve(static_cast<std::size_t>(*length));
      return true;
    };
    handlers.piece = [&](std::span<const std::uint8_t> piece) {
      if (piece.size() > kMaxManifestBytes - body.size()) {
        too_large = true;
        return false;
      }
      body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return true;
    };
    RequestOptions options = request.request;
    options.headers_for = url;
    auto head = http::get(url, defaults, options, handlers);
    if (!head) {
      failure = head.error();
      continue;
    }
    if (head->status == 204) return std::optional<Offer>{};
    if (head->status < 200 || head->status > 299) continue;
    if (too_large) {
      return fail("error decoding response body: the body is larger than " +
                  std::to_string(kMaxManifestBytes / (1024 * 1024)) + " MiB");
    }
    auto json = http::decode_json(body);
    if (!json) return std::move(json).take_error();
    std::string().swap(body);
    auto read = read_manifest(*json);
    if (!read) {
      failure = read.error();
      continue;
    }
    failure.reset();
    manifest = std::move(*read);
    answered = url;
    break;
  }
  if (failure) return fail(std::move(*failure));
  if (!manifest) return fail("Could not fetch a valid release JSON from the remote");

  // The entry is chosen even for a version that is not offered, so that a
  // manifest without one for this platform shows up as a fault either way.
  auto entry = choose_platform(*manifest, inputs, request.target);
  if (!entry) return std::move(entry).take_error();
  if (!is_update(manifest->version, inputs.current, request.downgrades)) {
    return std::optional<Offer>{};
  }
  if (request.trial_state && !request.trial_state->empty() &&
      read_state(*request.trial_state).refuses(manifest->version)) {
    return std::optional<Offer>{};
  }
  Offer offer{.version = manifest->version,
              .current = inputs.current,
              .entry = std::move(*entry),
              .manifest = std::move(*manifest),
              .request = request.request};
  offer.request.headers_for = std::move(answered);
  return std::optional<Offer>(std::move(offer));
}

}  // namespace tavro::fw::update
