#pragma once

// What pages may ask of the shell: the shell's own permissions and the one
// capability, "default", that grants them together with the framework's and
// the plug-ins' permissions to the main window, for the boot page and for
// pages on the service host and its subdomains.

#include <string_view>

#include "core/result.h"
#include "framework/bridge/acl.h"

namespace tavro {

// The shell's permission manifest, kept under the key "__app-acl__".
fw::PermissionManifest shell_permission_manifest();

// The capability "default" for the service at `service_host`.
fw::Capability default_capability(std::string_view service_host);

// Resolves the capability against the framework's catalogue and the shell's
// manifest. Fails only if a built-in pattern or permission name is wrong.
Result<fw::GrantTable> build_grant_table(std::string_view service_host);

}  // namespace tavro
