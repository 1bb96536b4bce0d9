#pragma once

// Random bytes from the operating system's cryptographic source.

#include <cstdint>
#include <span>

#include "core/result.h"

namespace tavro::platform {

// Fills `out` completely, or fails with the system's text.
Result<void> fill_random(std::span<std::uint8_t> out);

}  // namespace tavro::platform
