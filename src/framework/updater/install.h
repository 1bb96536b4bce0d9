#pragma once

// The install step that follows a verified download: on Linux the running
// executable is replaced in place; on Windows the installer is handed over.

#include <cstdint>
#include <span>

#include "core/result.h"
#include "framework/updater/check.h"

namespace tavro::fw::update {

// Installs the verified bytes of `offer`. Returns when the new version is in
// place (Linux) — on Windows a successful hand-over ends the process instead.
// Two calls in one process never run at the same time.
Result<void> install(const Offer& offer, std::span<const std::uint8_t> bytes);

}  // namespace tavro::fw::update
