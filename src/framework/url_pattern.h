#pragma once

// Remote URL patterns of a capability: the part of URL pattern matching that
// grants need, which is a scheme and a host. "https://app.example" matches
// pages on that host; "https://*.app.example" matches pages on any subdomain
// of it at any depth, but not on the host itself. The scheme must match
// exactly, and any path, query and fragment matches. A pattern that names no
// port matches only the scheme's default port, whether the URL writes it or
// not; a pattern may name one (":8443") to match exactly that port.
//
// Anything a pattern could say beyond this (paths, credentials, wildcards in
// other places) is refused when the pattern is built rather than matched
// loosely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/url.h"

namespace tavro::fw {

class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view text);

  bool matches(const url::Parts& url) const;
  // A URL that does not parse matches no pattern.
  bool matches(std::string_view url) const;

  const std::string& text() const { return text_; }

 private:
  enum class HostMatch { Exact, Subdomains };

  std::string text_;
  std::string scheme_;
  std::string host_;
  HostMatch host_match_ = HostMatch::Exact;
  std::optional<std::uint16_t> port_;
};

}  // namespace tavro::fw
