#pragma once

// When the shell looks for a newer version, and what the pages are told.

#include <chrono>

#include "core/json.h"
#include "framework/app.h"

namespace tavro::updater {

// The reply of `check_for_updates`: {"available": version or null,
// "error": failure text or null}. Blocks its thread until the check is done
// (call it where blocking work runs); a found update is downloaded and
// installed on a thread for blocking work of its own.
Json check_for_updates(const fw::AppHandle& app);

inline constexpr std::chrono::milliseconds kStartupCheckDelay{30'000};

// Starts the check that runs once, `delay` (30 seconds) after the main
// window appears.
void start_startup_check(const fw::AppHandle& app,
                         std::chrono::milliseconds delay = kStartupCheckDelay);

}  // namespace tavro::updater
