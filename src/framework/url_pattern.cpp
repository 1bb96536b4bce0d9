/*
 * Turns a pattern's text into a scheme, a host, a host mode and an optional port, and tests URLs
 * against them. parse() refuses what a pattern cannot express, takes off a leading "*." and passes
 * the rest through url::parse, which also reads the URLs given as text. A match needs scheme, host
 * and effective port to agree; nothing else in the URL is looked at.
 */
#include "framework/url_pattern.h"

namespace tavro::fw {
namespace {

Error invalid(std::string_view text, std::string_view why) {
  return fail("invalid URL pattern \"" + std::string(text) + "\": " + std::string(why));
}

std::optional<std::uint16_t> effective_port(const url::Parts& parts) {
  // Stays empty when the URL names no port and its scheme has no default.
  return parts.port ? parts.port : url::default_port(parts.scheme);
}

}  // namespace

Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  UrlPattern pattern;
  pattern.text_ = std::string(text);

  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) {
    return invalid(text, "expected a scheme, \"://\" and a host");
  }
  const std::string_view scheme = text.substr(0, separator);
  std::string_view authority = text.substr(separator + 3);
  if (authority.find_first_of("/?#\\@") != std::string_view::npos) {
    return invalid(text, "only a scheme, a host and a port are supported");
  }

  std::string_view host = authority;
  // An IPv6 host has colons of its own, so the search starts at its bracket: in "[::1]:8443" the
  // port's colon is at 5.
  const std::size_t colon =
      authority.starts_with('[') ? authority.find(':', authority.find(']')) : authority.find(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return invalid(text, "the port must be a number");
    }
  }
  if (host.starts_with("*.")) {
    pattern.host_match_ = HostMatch::Subdomains;
    host.remove_prefix(2);
  }
  // The leading "*." is already gone, so any star still here is misplaced, as in "*.*.example".
  if (scheme.find('*') != std::string_view::npos || host.find('*') != std::string_view::npos) {
    return invalid(text, "a wildcard is supported only as a leading \"*.\" of the host");
  }

  // The host goes through the same parser as the pages' URLs, so both sides
  // of a comparison are in the same canonical spelling.
  const std::size_t port_length = colon == std::string_view::npos ? 0 : authority.size() - colon;
  const std::string probe = std::string(scheme) + "://" + std::string(host) +
                            std::string(authority.substr(authority.size() - port_length)) + "/";
  const auto parts = url::parse(probe);
  if (!parts || !parts->host || parts->host->empty() || !parts->userinfo.empty() ||
      parts->path != "/") {
    return invalid(text, "not a valid scheme and host");
  }
  pattern.scheme_ = parts->scheme;
  pattern.host_ = *parts->host;
  pattern.port_ = parts->port;
  return pattern;
}

bool UrlPattern::matches(const url::Parts& url) const {
  if (url.scheme != scheme_ || !url.host) return false;
  const std::string& host = *url.host;
  if (host_match_ == HostMatch::Exact) {
    if (host != host_) return false;
  } else {
    // The size test keeps the index in range and demands a label before the dot. For
    // "app.example", "eu.app.example" passes, while "myapp.example" has a "y" where the dot must
    // be.
    if (host.size() <= host_.size() + 1 || !host.ends_with(host_) ||
        host[host.size() - host_.size() - 1] != '.') {
      return false;
    }
  }
  const auto wanted = port_ ? port_ : url::default_port(scheme_);
  return effective_port(url) == wanted;
}

bool UrlPattern::matches(std::string_view text) const {
  const auto parts = url::parse(text);
  return parts && matches(*parts);
}

}  // namespace tavro::fw
