#include "core/url.h"

#include <array>
#include <cstddef>
#include <vector>

#include "core/result.h"

namespace tavro::url {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A browser drops leading and trailing controls and spaces and every tab and
// line break before it parses; doing the same keeps "java\tscript:" from
// looking like something other than what the engine runs.
std::string strip(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    const char c = input[i];
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

bool is_forbidden_host_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return true;
  switch (c) {
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// One part of a numeric IPv4 host: decimal, octal with a leading 0, or hex
// with 0x. nullopt when it is not a number in any of these forms.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    int digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Anything beyond 32 bits is a failure later on; capping keeps the
    // arithmetic from wrapping round to a small, valid-looking address.
    if (value > 0xffffffffULL) value = 0x100000000ULL;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(host.substr(start));
      break;
    }
    parts.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

// A host whose last label is a number is an IPv4 address to a browser, in
// whatever spelling ("0x7f.1" is 127.0.0.1), so it must be one to us too.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (last.empty()) return false;
  bool all_digits = true;
  for (const char c : last) all_digits = all_digits && is_digit(c);
  if (all_digits) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t free_bytes = 5 - numbers.size();
  if (numbers.back() >= (1ULL << (8 * free_bytes))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

// Parses the text between the brackets of an IPv6 literal and writes it back
// in its one canonical spelling, so "[0:0::1]" and "[::1]" are one host.
std::optional<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t i = 0;
  const std::size_t n = input.size();
  if (i < n && input[i] == ':') {
    if (i + 1 >= n || input[i + 1] != ':') return std::nullopt;
    i += 2;
    compress = ++piece;
  }
  while (i < n) {
    if (piece == 8) return std::nullopt;
    if (input[i] == ':') {
      if (compress) return std::nullopt;
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && i < n && is_hex(input[i])) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[i]));
      ++i;
      ++length;
    }
    if (i < n && input[i] == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      i -= length;
      if (piece > 6) return std::nullopt;
      std::size_t seen = 0;
      while (i < n) {
        std::optional<unsigned> part;
        if (seen > 0) {
          if (input[i] == '.' && seen < 4) {
            ++i;
          } else {
            return std::nullopt;
          }
        }
        if (i >= n || !is_digit(input[i])) return std::nullopt;
        while (i < n && is_digit(input[i])) {
          const unsigned digit = static_cast<unsigned>(input[i] - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return std::nullopt;
          } else {
            part = *part * 10 + digit;
          }
          if (*part > 255) return std::nullopt;
          ++i;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < n && input[i] == ':') {
      ++i;
      if (i >= n) return std::nullopt;
    } else if (i < n) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // The longest run of two or more zero pieces (the first, on a tie) is
  // written as "::".
  std::optional<std::size_t> run_start;
  std::size_t run_length = 1;
  for (std::size_t start = 0; start < 8;) {
    if (address[start] != 0) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < 8 && address[end] == 0) ++end;
    if (end - start > run_length) {
      run_start = start;
      run_length = end - start;
    }
    start = end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t p = 0; p < 8; ++p) {
    if (ignore0 && address[p] == 0) continue;
    ignore0 = false;
    if (run_start && *run_start == p) {
      out += (p == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string digits;
    std::uint16_t v = address[p];
    do {
      digits.insert(digits.begin(), kHex[v & 0xf]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += digits;
    if (p != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// The texts name the fault the way URL parsers commonly word it, since they
// reach the user as they are when an update endpoint does not parse.
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadDomainChar = "invalid domain character";
constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";

Result<std::string> parse_ipv6_literal(std::string_view text) {
  if (text.size() < 2 || text.back() != ']') return fail(kBadIpv6);
  auto address = parse_ipv6(text.substr(1, text.size() - 2));
  if (!address) return fail(kBadIpv6);
  return std::move(*address);
}

// The host of a special URL: an IPv6 literal, an IPv4 address in any of its
// spellings, or a domain name in lower case.
Result<std::string> parse_special_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') return parse_ipv6_literal(text);
  std::string host = to_lower(percent_decode(text));
  if (host.empty()) return fail(kEmptyHost);
  for (const char c : host) {
    // A name that still holds non-ASCII text would need the international
    // domain name mapping, which can turn it into a name we know; refusing
    // it is the safe answer, and the engine never hands us one.
    if (static_cast<unsigned char>(c) >= 0x80) return fail("invalid international domain name");
    if (is_forbidden_host_char(c) || c == '%') return fail(kBadDomainChar);
  }
  if (ends_in_a_number(host)) {
    auto address = parse_ipv4(host);
    if (!address) return fail(kBadIpv4);
    return std::move(*address);
  }
  return host;
}

// The host of any other scheme stays as written; it only has to be free of
// the characters that would end it.
Result<std::string> parse_opaque_host(std::string_view text) {
  if (!text.empty() && text.front() == '[') return parse_ipv6_literal(text);
  for (const char c : text) {
    if (is_forbidden_host_char(c)) return fail(kBadDomainChar);
  }
  return std::string(text);
}

std::optional<std::uint16_t> parse_port(std::string_view text, bool& ok) {
  ok = true;
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) {
      ok = false;
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      ok = false;
      return std::nullopt;
    }
  }
  return static_cast<std::uint16_t>(value);
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || iequals(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
  return segment == ".." || iequals(segment, ".%2e") || iequals(segment, "%2e.") ||
         iequals(segment, "%2e%2e");
}

// Resolves "." and ".." segments as a browser does, so "/a/../b" and "/b"
// are the same path.
std::string normalise_path(std::string_view path) {
  std::vector<std::string_view> segments;
  // Every path handed here begins with '/'.
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment =
        path.substr(start, last ? std::string_view::npos : slash - start);
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.push_back("");
    } else if (is_single_dot(segment)) {
      if (last) segments.push_back("");
    } else {
      segments.push_back(segment);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const auto segment : segments) {
    out.push_back('/');
    out += segment;
  }
  return out.empty() ? "/" : out;
}

struct Authority {
  std::string userinfo;
  std::string_view host;
  std::optional<std::uint16_t> port;
};

Result<Authority> split_authority(std::string_view authority) {
  Authority out;
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    out.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::size_t host_end = 0;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(kBadIpv6);
    host_end = close + 1;
    if (host_end < authority.size() && authority[host_end] != ':') return fail(kBadIpv6);
  } else {
    host_end = authority.find(':');
    if (host_end == std::string_view::npos) host_end = authority.size();
  }
  out.host = authority.substr(0, host_end);
  if (host_end < authority.size()) {
    bool ok = true;
    out.port = parse_port(authority.substr(host_end + 1), ok);
    if (!ok) return fail("invalid port number");
  }
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::string> origin(std::string_view url) {
  auto parts = parse(url);
  if (!parts || !parts->host || parts->host->empty() || parts->scheme == "file") {
    return std::nullopt;
  }
  std::string text = parts->scheme + "://" + *parts->host;
  if (parts->port && parts->port != default_port(parts->scheme)) {
    text += ":" + std::to_string(*parts->port);
  }
  return text;
}

std::optional<Parts> parse(std::string_view input) {
  auto parts = parse_with_error(input);
  if (!parts) return std::nullopt;
  return std::move(*parts);
}

Result<Parts> parse_with_error(std::string_view input) {
  const std::string text = strip(input);
  const std::string_view url = text;
  constexpr const char* kNoScheme = "relative URL without a base";

  if (url.empty() || !is_alpha(url[0])) return fail(kNoScheme);
  std::size_t colon = 1;
  while (colon < url.size() && (is_alpha(url[colon]) || is_digit(url[colon]) || url[colon] == '+' ||
                                url[colon] == '-' || url[colon] == '.')) {
    ++colon;
  }
  if (colon >= url.size() || url[colon] != ':') return fail(kNoScheme);

  Parts parts;
  parts.scheme = to_lower(url.substr(0, colon));
  const bool special = is_special_scheme(parts.scheme);
  std::string_view rest = url.substr(colon + 1);
  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  const auto authority_end = [&](std::string_view from) {
    std::size_t end = 0;
    while (end < from.size() && !is_slash(from[end]) && from[end] != '?' && from[end] != '#') {
      ++end;
    }
    return end;
  };

  if (parts.scheme == "file") {
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      const std::size_t end = authority_end(rest);
      const std::string_view host = rest.substr(0, end);
      rest.remove_prefix(end);
      if (host.empty()) {
        parts.host = "";
      } else {
        // A file host is a bare name: no credentials, no port.
        auto parsed = parse_special_host(host);
        if (!parsed) return std::move(parsed).take_error();
        parts.host = (*parsed == "localhost") ? std::string() : std::move(*parsed);
      }
    } else {
      parts.host = "";
    }
  } else if (special) {
    // A browser reads any number of slashes, of either kind, before the
    // authority of a web URL: "https:/\\evil.example" is on evil.example.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    const std::size_t end = authority_end(rest);
    const auto authority = split_authority(rest.substr(0, end));
    rest.remove_prefix(end);
    if (!authority) return fail(authority.error());
    if (authority->host.empty()) return fail(kEmptyHost);
    auto host = parse_special_host(authority->host);
    if (!host) return std::move(host).take_error();
    parts.host = std::move(*host);
    parts.userinfo = authority->userinfo;
    parts.port = authority->port;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    const std::size_t end = authority_end(rest);
    const auto authority = split_authority(rest.substr(0, end));
    rest.remove_prefix(end);
    if (!authority) return fail(authority.error());
    if (authority->host.empty() && (!authority->userinfo.empty() || authority->port)) {
      return fail(kEmptyHost);
    }
    auto host = parse_opaque_host(authority->host);
    if (!host) return std::move(host).take_error();
    parts.host = std::move(*host);
    parts.userinfo = authority->userinfo;
    parts.port = authority->port;
  }

  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  std::string path(rest);
  if (special) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  }
  // Only a hierarchical path has segments; "mailto:a@b" keeps its text.
  if (!path.empty() && path.front() == '/') path = normalise_path(path);
  parts.path = std::move(path);
  return parts;
}

}  // namespace tavro::url
