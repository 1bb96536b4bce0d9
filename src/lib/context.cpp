#include "lib/context.h"

#include "lib/capabilities.h"
#include "lib/embedded.h"

namespace tavro {

Result<std::shared_ptr<const fw::Context>> build_context(const config::Settings& settings) {
  auto version = Version::parse(settings.version);
  if (!version) return fail("invalid package version: " + version.error());
  std::string host = config::host_of(settings.service_origin);
  if (host.empty()) return fail("invalid service origin: " + settings.service_origin);
  auto grants = build_grant_table(host);
  if (!grants) return std::move(grants).take_error();

  auto context = std::make_shared<fw::Context>();
  context->product_name = std::string(config::kProductName);
  context->version = settings.version;
  context->identifier = settings.identifier;
  context->bundle_type = settings.package_kind;
  context->package = fw::PackageInfo{
      .name = std::string(config::kProductName),
      .version = std::move(*version),
      .authors = settings.authors,
      .description = std::string(config::kDescription),
      .package_name = std::string(config::kPackageName),
  };
  context->default_window_icon = embedded::window_icon_rgba();
  auto scripts = embedded::page_scripts();
  context->page_scripts.assign(scripts.begin(), scripts.end());
  for (const auto& asset : embedded::boot_assets()) {
    context->assets.emplace(std::string(asset.key), asset.compressed);
  }
  context->grants = std::move(*grants);
  context->plugin_settings = Json{{"updater", config::updater_settings(settings)}};
  // The boot page hands the window to the service: its connection is made
  // while the boot page asks where the application lives and probes it.
  context->preconnect = {settings.service_origin};
  return std::shared_ptr<const fw::Context>(std::move(context));
}

}  // namespace tavro
