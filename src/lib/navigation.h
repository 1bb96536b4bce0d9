#pragma once

// What the main window may show, and which links leave it for the system's
// default handler. The window stays on the shell's own pages, the service and
// its subdomains, the sign-in host and the local machine; web and mail links
// elsewhere open in the user's browser or mail program instead of replacing
// the application, and no second window is ever opened.
//
// The decisions are pure functions of the URL, so the window layer only has
// to call them from its navigation and new-window hooks and open the URL text
// it was given when asked to.

#include <string>
#include <string_view>
#include <vector>

namespace tavro {

enum class NavigationDecision { Allow, Refuse };

struct NavigationVerdict {
  NavigationDecision decision;
  // Only ever true together with Refuse: the URL is handed, as the engine
  // gave it, to the default handler.
  bool open_externally;

  friend bool operator==(const NavigationVerdict&, const NavigationVerdict&) = default;
};

class NavigationPolicy {
 public:
  // allowed_hosts: the hosts that, with all their subdomains, may load in the
  // window whatever the scheme (the service host, the sign-in host,
  // "localhost", "127.0.0.1"). private_scheme: the scheme under which the
  // framework serves the embedded boot page.
  NavigationPolicy(std::vector<std::string> allowed_hosts, std::string private_scheme);

  // For a navigation the web view is about to perform in the window.
  NavigationVerdict decide(std::string_view url) const;

  // For a page's request to open a new window, which is never granted: web
  // and mail links go to the default handler, whatever their host.
  bool open_new_window_externally(std::string_view url) const;

  // The allow rules in the form an engine can check by itself: the schemes
  // that load whatever the host, and the hosts that load, with all their
  // subdomains, whatever the scheme. Normalised as decide() compares them.
  std::vector<std::string> schemes_allowed_anywhere() const;
  const std::vector<std::string>& allowed_hosts() const { return allowed_hosts_; }

 private:
  bool is_allowed_host(std::string_view host) const;

  std::vector<std::string> allowed_hosts_;
  std::string private_scheme_;
};

}  // namespace tavro
