/*
 * Decides which bridge commands a page may call. The manifest groups the shell's commands under
 * permission names, the capability lists the names granted, and resolving looks each one up in the
 * catalogue, so a name must be spelled alike in both.
 */
#include "lib/capabilities.h"

#include <string>

#include "framework/bridge/permissions.h"

namespace tavro {

fw::PermissionManifest shell_permission_manifest() {
  fw::PermissionManifest manifest;
  manifest.key = std::string(fw::kAppManifestKey);
  // These command names are the ones commands.cpp dispatches on, so renaming one there means
  // renaming it here.
  manifest.permissions = {
      {"allow-app-info", {"app_url", "app_version", "app_reachable"}, {}},
      {"allow-save-download", {"save_download"}, {}},
      {"allow-updates", {"check_for_updates", "restart"}, {}},
  };
  manifest.sets = {{"default", {"allow-app-info", "allow-save-download", "allow-updates"}}};
  return manifest;
}

fw::Capability default_capability(std::string_view service_host) {
  fw::Capability capability;
  capability.identifier = "default";
  capability.windows = {"main"};
  capability.local = fw::LocalPages::Allowed;
  capability.remote_urls = {"https://" + std::string(service_host),
                            "https://*." + std::string(service_host)};
  capability.permissions = {
      "allow-app-info",
      "allow-save-download",
      "allow-updates",
      "core:default",
      "core:event:allow-emit",
      "core:event:allow-listen",
      "core:window:allow-show",
      "core:window:allow-hide",
      "core:window:allow-set-focus",
      "core:window:allow-start-dragging",
      "dialog:default",
      "opener:default",
      "process:default",
      "updater:default",
  };
  return capability;
}

Result<fw::GrantTable> build_grant_table(std::string_view service_host) {
  fw::PermissionCatalog catalog = fw::framework_permissions();
  // The shell's manifest joins the catalogue before resolving, since the capability names its
  // three permissions.
  catalog.add(shell_permission_manifest());
  return fw::GrantTable::resolve(default_capability(service_host), catalog);
}

}  // namespace tavro
