#include "framework/top_frame_rules.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "core/json.h"

namespace tavro::fw {
namespace {

std::string regex_escape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (c != '\0' && std::strchr(".*+?()[]{}|^$\\/", c) != nullptr) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string top_frame_rules(const TopFrameScope& scope) {
  auto rule = [](std::string filter, std::string_view action) {
    return Json{{"trigger",
                 {{"url-filter", std::move(filter)},
                  {"url-filter-is-case-sensitive", true},
                  {"resource-type", Json::array({"document"})},
                  {"load-context", Json::array({"top-frame"})}}},
                {"action", {{"type", action}}}};
  };
  Json rules = Json::array();
  rules.push_back(rule(".*", "block"));
  for (const std::string& scheme : scope.schemes) {
    rules.push_back(rule("^" + regex_escape(scheme) + ":", "ignore-previous-rules"));
  }
  for (const std::string& host : scope.hosts) {
    // The host is the part of the authority after its last "@": user
    // information may name an allowed host ("https://app.example:x@evil.example/"
    // goes to evil.example). So the host, or a subdomain of it, must be
    // followed by nothing but a port of digits before the path, query,
    // fragment or the end of the URL, and no label before it may hold an "@"
    // or a ":". The rule language has no alternation, hence two rules per
    // host.
    const std::string authority =
        "^[^:/?#]+://([^/?#]*@)?([^/?#@:]*\\.)?" + regex_escape(host) + "(:[0-9]+)?";
    rules.push_back(rule(authority + "[/?#]", "ignore-previous-rules"));
    rules.push_back(rule(authority + "$", "ignore-previous-rules"));
  }
  return rules.dump();
}

}  // namespace tavro::fw
