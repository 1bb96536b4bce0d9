#pragma once

// The permissions the framework and its plug-ins define: one manifest for
// each built-in service ("core:app", "core:event", ... "core:window"), the
// set "core:default" over their default sets, and the manifests of the
// dialog, opener, process and updater plug-ins. A command is allowed by a
// permission "allow-<command>" (with '-' for '_'); each manifest's set
// "default" holds the permissions a default grant gives.
//
// The catalogue lists what the shell's capability grants plus a few closed
// commands (setting the window's title, closing it, the dialog's confirm,
// opening a local path), so that granting those would be a deliberate act;
// a command with no permission here cannot be granted at all.

#include "framework/bridge/acl.h"

namespace tavro::fw {

PermissionCatalog framework_permissions();

}  // namespace tavro::fw
