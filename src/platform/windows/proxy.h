#pragma once

// Reading the proxy setting that Windows keeps for the user (the one the
// system's settings pages and WinINet use), apart from asking the system
// for it, so that the rules can be tested on their own.

#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform::windows {

// The proxy for a request with `scheme` to `host`, from the setting's proxy
// list and bypass list as Windows stores them. The list holds entries split
// by ";" or blanks, each "host:port" for every scheme or "scheme=host:port"
// for one; an entry for the request's own scheme wins over one for every
// scheme. The bypass list holds host patterns with "*" wildcards, compared
// without regard to case, and "<local>" for host names without a dot.
std::optional<std::string> choose_proxy(std::string_view list, std::string_view bypass,
                                        std::string_view scheme, std::string_view host);

}  // namespace tavro::platform::windows
