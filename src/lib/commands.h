#pragma once

// The shell's own commands, offered to the pages of the main window:
// `app_url`, `app_version`, `app_reachable`, `save_download`,
// `check_for_updates` and `restart`.

#include "framework/app.h"

namespace tavro {

// Runs the command `call` names, matched byte for byte. Returns false, without
// answering, for any other name.
bool handle_command(fw::Invoke& call, const fw::AppHandle& app);

}  // namespace tavro
