#pragma once

// The navigation cases of the main window, shared by the unit test of the
// policy and, through tests/e2e/navigation_cases.json (written from this table
// by navigation_test), by the end-to-end test that drives the real window.
//
// URLs are written as the engine hands them to the hooks: scheme and host of
// web URLs in lower case. A few rows give raw upper case on purpose; the
// policy splits URLs exactly as the engine does, so those land where the
// engine's own spelling would.

#include <array>
#include <string_view>

#include "lib/navigation.h"

namespace tavro::testing {

inline constexpr std::array<std::string_view, 4> kAllowedHosts = {
    "app.tavro.example", "accounts.google.com", "localhost", "127.0.0.1"};
inline constexpr std::string_view kPrivateScheme = "tavro";

struct NavigationCase {
  std::string_view url;
  NavigationDecision decision;
  // What the navigation hook hands to the default handler.
  bool opened_externally;
  // What the new-window hook hands to the default handler.
  bool opened_externally_from_new_window;
};

inline constexpr auto Allow = NavigationDecision::Allow;
inline constexpr auto Refuse = NavigationDecision::Refuse;

inline constexpr NavigationCase kNavigationCases[] = {
    // The service, at any depth, on any port, with any scheme. A new window
    // on it still goes to the browser: the shell has no second window.
    {"https://app.tavro.example/login", Allow, false, true},
    {"https://app.tavro.example", Allow, false, true},
    {"https://www.app.tavro.example/", Allow, false, true},
    {"https://a.b.c.app.tavro.example/deep/path?q=1#f", Allow, false, true},
    {"https://app.tavro.example:8443/", Allow, false, true},
    {"http://app.tavro.example/", Allow, false, true},
    {"wss://app.tavro.example/socket", Allow, false, false},
    {"ftp://app.tavro.example/x", Allow, false, false},
    {"custom://app.tavro.example/", Allow, false, false},

    // Look-alikes: a name that only ends with the same letters, the service
    // host as a label of a foreign name, its parent domain.
    {"https://evilapp.tavro.example/", Refuse, true, true},
    {"https://app.tavro.example.evil.example/", Refuse, true, true},
    {"https://tavro.example/", Refuse, true, true},
    {"https://evil-accounts.google.com/", Refuse, true, true},
    // A trailing dot names the same DNS host, but the engine keeps it, and the
    // comparison is exact.
    {"https://app.tavro.example./", Refuse, true, true},
    {"http://localhost./", Refuse, true, true},

    // User information never moves the host, in either direction.
    {"https://app.tavro.example@evil.example/", Refuse, true, true},
    {"https://evil.example@app.tavro.example/", Allow, false, true},
    {"https://user:pw@app.tavro.example:8443/", Allow, false, true},
    // A backslash ends the authority of a web URL, as in the engine.
    {"https://evil.example\\@app.tavro.example/", Refuse, true, true},

    // The engine lower-cases web schemes and hosts before the hooks see them;
    // given raw upper case, the policy does the same. Hosts of other schemes
    // keep their case in the engine, so they are compared as written.
    {"HTTPS://APP.TAVRO.EXAMPLE/", Allow, false, true},
    {"https://App.Tavro.Example.evil.example/", Refuse, true, true},
    {"custom://APP.TAVRO.EXAMPLE/", Refuse, false, false},

    // The sign-in pages.
    {"https://accounts.google.com/o/oauth2/v2/auth?client_id=x", Allow, false, true},
    {"https://google.com/", Refuse, true, true},

    // The local machine: by name with its subdomains, by IPv4 address.
    {"http://localhost/", Allow, false, true},
    {"http://localhost:1420/", Allow, false, true},
    {"http://app.localhost/index.html", Allow, false, true},
    {"http://a.b.localhost:3000/", Allow, false, true},
    {"http://evillocalhost/", Refuse, true, true},
    {"http://127.0.0.1:8080/", Allow, false, true},
    // The engine writes every spelling of an IPv4 address in dotted decimal.
    {"http://0x7f.0.0.1/", Allow, false, true},
    {"http://127.0.0.2/", Refuse, true, true},
    {"http://[::1]:8080/", Refuse, true, true},

    // The shell's own pages and local files.
    {"tavro://localhost/index.html", Allow, false, false},
    {"TAVRO://localhost/index.html", Allow, false, false},
    {"tavro://other/boot.js", Allow, false, false},
    {"file:///home/x.pdf", Allow, false, false},

    // Foreign sites and mail go to the default handler.
    {"https://evil.example/", Refuse, true, true},
    {"http://evil.example:8080/x?y#z", Refuse, true, true},
    {"mailto:a@b.c", Refuse, true, true},
    // A mail link has no host, even when it names the service's domain.
    {"mailto:someone@app.tavro.example", Refuse, true, true},

    // Everything else is dropped.
    {"tel:+5511999999999", Refuse, false, false},
    {"ftp://evil.example/x", Refuse, false, false},
    {"javascript:alert(1)", Refuse, false, false},
    {"data:text/html,x", Refuse, false, false},
    {"about:blank", Refuse, false, false},
    {"blob:https://app.tavro.example/0f0e4c1a", Refuse, false, false},

    // Text that is not a URL, or a URL no engine would produce, is neither
    // loaded nor opened.
    {"", Refuse, false, false},
    {"not a url", Refuse, false, false},
    {"http://", Refuse, false, false},
    {"https://app.tavro.example:99999/", Refuse, false, false},
};

}  // namespace tavro::testing
