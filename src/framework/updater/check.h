#pragma once

// The update check: the endpoints tried in order, the manifest read, this
// platform's entry chosen and the version compared.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/stop.h"
#include "framework/updater/manifest.h"

namespace tavro::fw::update {

// How the requests of one check (and of the download that follows it) are
// made. The TLS flags come from the settings; the rest from the page.
struct RequestOptions {
  // The page's extra headers. They were meant for the update service, so
  // they go only to the origin of `headers_for` (the update endpoint; none:
  // the URL requested), and no more once a redirect has left it.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> headers_for;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> proxy;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
  // Redirects from https to http are refused unless this is set.
  bool allow_insecure_transport = false;
  // A PEM file of certificates to trust instead of the system's store, for
  // a service with a private certificate authority. None by default.
  std::optional<std::string> ca_file;
  // Ends every request at once when requested (the runtime's, as it shuts
  // down); the request then fails.
  StopToken stop;
};

struct CheckRequest {
  std::vector<std::string> endpoints;
  CheckInputs inputs;
  RequestOptions request;
  std::optional<std::string> target;  // the page's "target", if any
  Downgrades downgrades = Downgrades::Refused;
  // The update state folder (trial.h), when this build keeps one: an offer
  // of a version that could not start there is no update.
  std::optional<std::filesystem::path> trial_state;
};

// A newer version on offer. Its request options name the endpoint that
// offered it as the only origin the page's headers go to.
struct Offer {
  Version version;
  Version current;
  PlatformEntry entry;
  Manifest manifest;
  RequestOptions request;
};

// The inputs this build checks with: its own version, the operating system,
// the processor and the package kind it was built as.
CheckInputs build_check_inputs();

// No update (nullopt), an offer, or the failure text.
Result<std::optional<Offer>> check(const CheckRequest& request);

}  // namespace tavro::fw::update
