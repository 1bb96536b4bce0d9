#pragma once

// Whether downloaded bytes are a program this machine can run in place of
// the running one.

#include <cstdint>
#include <span>

#include "core/result.h"

namespace tavro::fw::update {

// Accepts an ELF executable (a fixed-address or position-independent program,
// not a library or an object file) of the same class, byte order and
// machine as `reference`, the first bytes of the running executable; fails
// with "invalid updater binary format" otherwise.
Result<void> check_executable(std::span<const std::uint8_t> bytes,
                              std::span<const std::uint8_t> reference);

}  // namespace tavro::fw::update
