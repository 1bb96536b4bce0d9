#pragma once

// When the shell looks for a newer version, and what the pages are told.

#include "core/json.h"
#include "framework/app.h"

namespace tavro::updater {

// The reply of `check_for_updates`: {"available": version or null,
// "error": failure text or null}. Blocks its task until the check is done;
// a found update is downloaded and installed by a task of its own.
Json check_for_updates(const fw::AppHandle& app);

// Starts the check that runs once, 30 seconds after the main window appears.
void start_startup_check(const fw::AppHandle& app);

}  // namespace tavro::updater
