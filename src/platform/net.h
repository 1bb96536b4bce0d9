#pragma once

// Network operations of the platform: what the reachability probe and the
// update service's HTTP client need.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/stop.h"

namespace tavro::platform {

// Attempts one TCP connection to the first address that `address_text`
// ("host:port", or "[v6-literal]:port") resolves to, waiting at most
// `timeout` for the handshake, and closes it again at once without sending
// anything. True only when the connection was established; every failure
// (unparsable text, failed lookup, refusal, time-out) gives false. A stop
// requested through `stop` ends the wait for the handshake at once, also with
// false; the name lookup cannot be interrupted, so the attempt is not begun
// when a stop comes during it (the wait is then bounded by the system
// resolver's own time limits).
bool tcp_connect_first_address(const std::string& address_text, std::chrono::seconds timeout,
                               const StopToken& stop = {});

// The proxy that the system's own settings name for a request with `scheme`
// ("http" or "https") to `host`, as libcurl takes it ("host:port" or a URL);
// nullopt for a direct connection. On Linux the HTTP client reads the proxy
// variables of the environment itself, so there this is always nullopt.
std::optional<std::string> system_proxy(std::string_view scheme, std::string_view host);

}  // namespace tavro::platform
