#include "lib/probe.h"

#include "platform/net.h"

namespace tavro {

std::optional<std::string> probe_address(std::string_view origin) {
  constexpr std::string_view separator = "://";
  const std::size_t scheme_end = origin.find(separator);
  if (scheme_end == std::string_view::npos) return std::nullopt;

  const std::string_view port = origin.substr(0, scheme_end) == "https" ? "443" : "80";
  std::string_view authority = origin.substr(scheme_end + separator.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));

  // A colon anywhere means the authority names its own port; it is then used
  // as it stands.
  if (authority.find(':') != std::string_view::npos) return std::string(authority);
  std::string address(authority);
  address += ':';
  address += port;
  return address;
}

bool probe(std::string_view origin, const StopToken& stop) {
  const std::optional<std::string> address = probe_address(origin);
  if (!address) return false;
  return platform::tcp_connect_first_address(*address, probe_timeout, stop);
}

}  // namespace tavro
