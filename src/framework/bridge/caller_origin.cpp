#include "framework/bridge/caller_origin.h"

#include "core/url.h"

namespace tavro::fw {

std::string private_origin(std::string_view private_scheme) {
  return std::string(private_scheme) + "://localhost";
}

PageOrigin page_origin(const std::string& origin, std::string_view private_scheme) {
  return origin == private_origin(private_scheme) ? PageOrigin{OriginKind::Local, origin}
                                                  : PageOrigin{OriginKind::Remote, origin};
}

PageOrigin page_origin_of_document(std::string_view document_uri, std::string_view private_scheme) {
  // A blob: URL names the origin that made it ("blob:https://app.example/…");
  // the engine runs its document in that origin.
  std::string_view uri = document_uri;
  if (uri.starts_with("blob:")) uri.remove_prefix(5);
  auto origin = url::origin(uri);
  return page_origin(origin.value_or("null"), private_scheme);
}

}  // namespace tavro::fw
