/*
 * Gathers the build's constants into a Settings value and derives from it the URLs and hosts the
 * shell uses. The derivations read only their arguments, so changing one field in a test carries
 * through.
 */
#include "lib/config.h"

#include "build_config.h"
#include "core/url.h"

namespace tavro::config {

Settings Settings::built_in() {
  return Settings{
      .service_origin = build::kServiceOrigin,
      .signin_host = build::kSigninHost,
      .identifier = build::kIdentifier,
      .authors = build::kAuthors,
      .version = build::kVersion,
      .updater_pubkey = build::kUpdaterPubkey,
      .package_kind = build::kPackageKind,
  };
}

std::string host_of(std::string_view origin) {
  auto parts = url::parse(origin);
  // A parse failure and a URL without a host look the same to the caller; build_context turns
  // either into an error.
  return parts && parts->host ? *parts->host : std::string();
}

std::string start_url(std::string_view service_origin) {
  while (service_origin.ends_with('/')) service_origin.remove_suffix(1);
  return std::string(service_origin) + "/login";
}

Json updater_settings(const Settings& settings) {
  std::string_view origin = settings.service_origin;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return Json{
      {"endpoints", Json::array({std::string(origin) + "/download/latest.json"})},
      {"pubkey", settings.updater_pubkey},
      {"windows", {{"installMode", "passive"}}},
  };
}

std::vector<std::string> allowed_hosts(const Settings& settings) {
  // The sign-in host goes in unchanged, so it must already be a bare host, not an origin.
  return {host_of(settings.service_origin), settings.signin_host, "localhost", "127.0.0.1"};
}

}  // namespace tavro::config
