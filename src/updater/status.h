#pragma once

// The payloads of the "update-status" event. Each has exactly two keys,
// "status" first.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace tavro::updater {

// `received` bytes of `expected` (when the size was announced). The
// progress is capped at 1 and null when unknown or not a finite number.
Json downloading_status(std::uint64_t received, std::optional<std::uint64_t> expected);
Json ready_status(std::string_view version);
Json failed_status(std::string_view message);

}  // namespace tavro::updater
