#pragma once

// A URL splitter for the decisions the shell takes on URLs: which page may
// call a command, where the window may navigate, which link goes to the
// system's handler. It splits the way a browser's parser does for the cases
// those decisions meet, so that a URL can never name one host to us and
// another to the engine ("https://app.example@evil.example/" is on
// evil.example). It does not percent-decode paths or convert international
// domain names: the engine hands us URLs it has already normalised, and a
// host that would still need such a conversion is rejected rather than
// guessed at.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavro::url {

struct Parts {
  // Lower case, without the ':'.
  std::string scheme;
  // Lower-cased for the web schemes; an IPv6 literal keeps its brackets
  // ("[::1]"). Absent when the URL has no "//" authority (mailto:, data:,
  // about:blank, javascript:). A file URL always has one, "" for the local
  // machine.
  std::optional<std::string> host;
  // Only a port written in the URL, even when it is the scheme's default.
  std::optional<std::uint16_t> port;
  // The text before the last '@' of the authority, if any.
  std::string userinfo;
  // The query without its '?', the fragment without its '#'.
  std::string path, query, fragment;
};

// nullopt when the text is not an absolute URL (no valid scheme) or when its
// authority is one a browser would refuse (an empty or malformed host, a port
// out of range).
std::optional<Parts> parse(std::string_view url);

// The same, with the reason a text is refused ("relative URL without a
// base", "invalid port number", "empty host", ...) for where it reaches a
// user.
Result<Parts> parse_with_error(std::string_view url);

// True for the schemes a browser parses with an authority and its host
// rules: http, https, ws, wss, ftp and file.
bool is_special_scheme(std::string_view scheme);

// The port a special scheme uses when none is written, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The origin of a URL as an engine writes it in an Origin header: the scheme,
// "://", the host and a port other than the scheme's default
// ("https://app.example", "http://localhost:1420", "tavro://localhost").
// nullopt for a URL without a host (about:blank, data:) and for file URLs,
// whose documents have opaque origins.
std::optional<std::string> origin(std::string_view url);

}  // namespace tavro::url
