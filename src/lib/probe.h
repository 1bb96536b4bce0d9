#pragma once

// The reachability probe: one TCP connection attempt to the host of an
// origin, opened and closed again without sending anything.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/stop.h"

namespace tavro {

inline constexpr std::chrono::seconds probe_timeout{5};

// The "host:port" text that the probe connects to for `origin`, or nullopt
// when the origin has no "://" and nothing is to be tried at all.
std::optional<std::string> probe_address(std::string_view origin);

// Whether a TCP connection to the first address of the origin's host could be
// established within `probe_timeout`. Blocks for the lookup and the attempt,
// so it belongs on a thread meant for blocking work; `stop` ends the attempt
// early (with false).
bool probe(std::string_view origin, const StopToken& stop = {});

}  // namespace tavro
