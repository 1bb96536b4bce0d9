#pragma once

// The self-update service's settings, read from the "updater" member of the
// plug-in settings block when the application is built.

#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tavro::fw {

enum class InstallMode { BasicUi, Quiet, Passive };

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  InstallMode install_mode = InstallMode::Passive;
  std::vector<std::string> installer_args;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;

  static Result<UpdaterConfig> from_json(const Json& settings);
};

}  // namespace tavro::fw
