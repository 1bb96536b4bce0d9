#include "lib/navigation.h"

#include <algorithm>
#include <utility>

#include "core/url.h"

namespace tavro {
namespace {

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_external_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

}  // namespace

NavigationPolicy::NavigationPolicy(std::vector<std::string> allowed_hosts,
                                   std::string private_scheme)
    : private_scheme_(ascii_lower(std::move(private_scheme))) {
  // The engine hands us hosts in lower case, so the entries must be too for
  // the byte-wise comparison to mean what the build settings say. An empty
  // entry would admit every host ending in ".", so it is left out.
  for (auto& host : allowed_hosts) {
    if (!host.empty()) allowed_hosts_.push_back(ascii_lower(std::move(host)));
  }
}

bool NavigationPolicy::is_allowed_host(std::string_view host) const {
  return std::any_of(allowed_hosts_.begin(), allowed_hosts_.end(),
                     [host](const std::string& entry) {
                       if (host == entry) return true;
                       // Only a whole label may come before the entry: "evilapp.tavro.example"
                       // is not a subdomain of "app.tavro.example".
                       return host.size() > entry.size() && host.ends_with(entry) &&
                              host[host.size() - entry.size() - 1] == '.';
                     });
}

NavigationVerdict NavigationPolicy::decide(std::string_view url) const {
  // A URL we cannot split is one we cannot vouch for, neither in the window
  // nor in the user's browser.
  const auto parts = url::parse(url);
  if (!parts) return {NavigationDecision::Refuse, false};

  if (!private_scheme_.empty() && parts->scheme == private_scheme_) {
    return {NavigationDecision::Allow, false};
  }
  if (parts->scheme == "file") return {NavigationDecision::Allow, false};
  // Port, user information and scheme play no part: a development server on
  // any port of the local machine is as welcome as the service itself.
  if (parts->host && is_allowed_host(*parts->host)) return {NavigationDecision::Allow, false};
  return {NavigationDecision::Refuse, is_external_scheme(parts->scheme)};
}

std::vector<std::string> NavigationPolicy::schemes_allowed_anywhere() const {
  std::vector<std::string> schemes;
  if (!private_scheme_.empty()) schemes.push_back(private_scheme_);
  schemes.emplace_back("file");
  return schemes;
}

bool NavigationPolicy::open_new_window_externally(std::string_view url) const {
  // The host is not looked at: a new window on the service host opens in the
  // browser too, since the shell has no second window to give it.
  const auto parts = url::parse(url);
  return parts && is_external_scheme(parts->scheme);
}

}  // namespace tavro
