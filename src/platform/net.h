#pragma once

// Network operations of the platform: only what the reachability probe needs.

#include <chrono>
#include <string>

namespace tavro::platform {

// Attempts one TCP connection to the first address that `address_text`
// ("host:port", or "[v6-literal]:port") resolves to, waiting at most
// `timeout` for the handshake, and closes it again at once without sending
// anything. True only when the connection was established; every failure
// (unparsable text, failed lookup, refusal, time-out) gives false.
bool tcp_connect_first_address(const std::string& address_text, std::chrono::seconds timeout);

}  // namespace tavro::platform
