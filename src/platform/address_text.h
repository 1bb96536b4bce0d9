#pragma once

// Splitting the probe's "host:port" text into what the resolver takes. Both
// platform layers read the text the same way.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform::detail {

struct HostAndPort {
  std::string host;
  std::string port;
  // A bracketed host must be an IPv6 literal and is never looked up by name.
  bool numeric_only = false;
};

inline std::optional<std::string> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return std::to_string(port);
}

// "host:port" splits at its last colon, so an unbracketed IPv6 literal with a
// port at its end ("::1:443") still reads as address and port.
inline std::optional<HostAndPort> split_address(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    return HostAndPort{std::string(text.substr(1, close - 1)), *port, true};
  }
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostAndPort{std::string(text.substr(0, colon)), *port, false};
}

}  // namespace tavro::platform::detail
