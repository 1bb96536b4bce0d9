#pragma once

// The shell's built-in configuration. Every value is fixed when the shell is
// built (see the top-level CMakeLists.txt for the settings a packager sets).

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tavro::config {

inline constexpr std::string_view kProductName = "Tavro";
inline constexpr std::string_view kDescription = "Shell desktop do Tavro";
inline constexpr std::string_view kPackageName = "tavro-desktop";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kShellReadyEvent = "shell-ready";

// The values the build set, gathered so that tests can start from them and
// change one.
struct Settings {
  std::string service_origin;
  std::string signin_host;
  std::string identifier;
  std::string authors;
  std::string version;
  std::string updater_pubkey;
  std::string package_kind;

  static Settings built_in();
};

// The host of an origin such as "https://app.tavro.example" (empty when the
// text is not a URL with a host).
std::string host_of(std::string_view origin);

// The start URL of the web application: the origin without trailing "/",
// then "/login".
std::string start_url(std::string_view service_origin);

// The "updater" member of the plug-in settings block.
Json updater_settings(const Settings& settings);

// The hosts the main window may show: the service host, the sign-in host and
// the local machine.
std::vector<std::string> allowed_hosts(const Settings& settings);

}  // namespace tavro::config
