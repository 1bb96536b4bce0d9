// Feeds arbitrary page URLs to the access check. Whatever the text, a remote
// page that is admitted must be one whose parsed host is the service host or
// a subdomain of it, over https on the default port; and a URL the splitter
// accepts must split into parts that hold none of the characters that would
// have ended them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/url.h"
#include "framework/bridge/acl.h"
#include "lib/capabilities.h"

namespace {

const tavro::fw::GrantTable& table() {
  static const tavro::fw::GrantTable kTable = [] {
    auto built = tavro::build_grant_table("app.tavro.example");
    if (!built) std::abort();
    return std::move(built).value();
  }();
  return kTable;
}

bool on_service(const tavro::url::Parts& parts) {
  if (parts.scheme != "https" || !parts.host) return false;
  if (parts.port && *parts.port != 443) return false;
  const std::string& host = *parts.host;
  return host == "app.tavro.example" || (host.size() > 18 && host.ends_with(".app.tavro.example"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto parts = tavro::url::parse(text);
  if (parts && parts->host) {
    const std::string& host = *parts->host;
    if (host.find_first_of("/?#@\\ ") != std::string::npos) std::abort();
  }
  if (parts && parts->query.find('#') != std::string::npos) std::abort();

  const auto access = tavro::fw::check_access(table(), "save_download", "main", "main",
                                              {tavro::fw::OriginKind::Remote, text});
  if (access && !(parts && on_service(*parts))) std::abort();
  if (!access && access.error() != "Command save_download not allowed by ACL") std::abort();
  (void)tavro::fw::check_opener_url(table(), text);
  return 0;
}
