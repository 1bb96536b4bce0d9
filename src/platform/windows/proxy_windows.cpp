/*
 * Picks the proxy for one request out of the user's Windows settings. The system call hands over
 * up to three strings, which are turned into UTF-8 and freed before the choice is made. The choice
 * itself makes no system calls: the bypass list is tried first and can end the search, then the
 * proxy list is scanned. Both lists go through the same splitter, whose views point into the
 * caller's text.
 */
#include <windows.h>
// WinHTTP needs the declarations above.
#include <winhttp.h>

#include <vector>

#include "platform/net.h"
#include "platform/windows/proxy.h"
#include "platform/windows/text.h"

namespace tavro::platform {

namespace windows {

namespace {

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::vector<std::string_view> entries_of(std::string_view list) {
  std::vector<std::string_view> entries;
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = list.find_first_of("; \t\r\n", at);
    const std::string_view entry = list.substr(at, end == std::string_view::npos ? end : end - at);
    if (!entry.empty()) entries.push_back(entry);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return entries;
}

// "*" stands for any run of characters; everything else is compared
// without regard to case.
bool matches(std::string_view pattern, std::string_view text) {
  // After a mismatch the last "*" takes one more character and matching resumes behind it. With
  // "*ab" and "aab", the "b" fails against the second "a", so p returns to 1 and t to 1, and the
  // rest then fits.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool bypassed(std::string_view bypass, std::string_view host) {
  for (std::string_view pattern : entries_of(bypass)) {
    if (pattern == "<local>") {
      if (host.find('.') == std::string_view::npos) return true;
      continue;
    }
    // A pattern may name a scheme too; only its host part is compared.
    if (const std::size_t scheme_end = pattern.find("://"); scheme_end != std::string_view::npos) {
      pattern.remove_prefix(scheme_end + 3);
    }
    if (matches(pattern, host)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> choose_proxy(std::string_view list, std::string_view bypass,
                                        std::string_view scheme, std::string_view host) {
  if (bypassed(bypass, host)) return std::nullopt;
  std::optional<std::string_view> for_all;
  for (const std::string_view entry : entries_of(list)) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      // Remembered but not returned yet, since a later entry may name the scheme; the first such
      // entry wins. "p:80;https=s:81" gives "s:81" for https and "p:80" for http.
      if (!for_all) for_all = entry;
      continue;
    }
    const std::string_view name = entry.substr(0, equals);
    const std::string_view proxy = entry.substr(equals + 1);
    // The name acts as a pattern here, so the length check keeps a lone "*" from fitting "https".
    // An entry with nothing after "=" is passed over.
    if (name.size() == scheme.size() && matches(name, scheme) && !proxy.empty()) {
      return std::string(proxy);
    }
  }
  if (for_all) return std::string(*for_all);
  return std::nullopt;
}

}  // namespace windows

std::optional<std::string> system_proxy(std::string_view scheme, std::string_view host) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return std::nullopt;
  std::string list, bypass;
  if (config.lpszProxy != nullptr) list = windows::to_utf8(config.lpszProxy);
  if (config.lpszProxyBypass != nullptr) bypass = windows::to_utf8(config.lpszProxyBypass);
  // The structure's strings belong to the caller and must be released with GlobalFree, even the
  // one not read here.
  for (wchar_t* text : {config.lpszAutoConfigUrl, config.lpszProxy, config.lpszProxyBypass}) {
    if (text != nullptr) ::GlobalFree(text);
  }
  return windows::choose_proxy(list, bypass, scheme, host);
}

}  // namespace tavro::platform
