/*
 * Turns semantic version text into a Version, writes one back as text and orders two of them.
 * Parsing cuts the text at its separators first, then reads the three core numbers, then passes
 * the pre-release and build tails through one shared identifier parser; the first failure ends it
 * with a message naming the part at fault. Ordering goes from the numbers to the pre-release to
 * the build metadata, with one identifier comparison serving both lists. Nothing here keeps state
 * between calls.
 */
#include "core/semver.h"

#include <algorithm>
#include <charconv>

namespace tavro {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Names a character of a failure text so that a control byte or a byte of a
// multi-byte sequence stays readable in a one-line message.
std::string quote_char(char c) {
  // Where char is signed, a byte such as 0xC3 would be negative and index kHex out of bounds; the
  // unsigned copy keeps both nibbles in 0 to 15.
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) return std::string("'") + c + "'";
  static const char kHex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0xf];
}

Result<std::uint64_t> parse_number(std::string_view part, std::string_view what) {
  if (part.empty()) return fail("empty " + std::string(what) + " version number");
  if (auto bad = std::find_if_not(part.begin(), part.end(), is_digit); bad != part.end()) {
    return fail("unexpected character " + quote_char(*bad) + " in " + std::string(what) +
                " version number");
  }
  // A lone "0" is a valid number; "01" is not.
  if (part.size() > 1 && part[0] == '0') {
    return fail("invalid leading zero in " + std::string(what) + " version number");
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // The checks above leave only a non-empty run of digits, so overflow is the one failure that can
  // remain, and the message can name it outright.
  if (ec != std::errc() || end != part.data() + part.size()) {
    return fail(std::string(what) + " version number " + std::string(part) +
                " is larger than 18446744073709551615");
  }
  return value;
}

// Pre-release identifiers may not be numbers with leading zeros; build
// metadata identifiers may.
enum class LeadingZeros { Refused, Allowed };

// Walks the text dot by dot and keeps each identifier as written. An empty text, a doubled dot or
// a trailing dot each produce an empty identifier and fail, so "1.0.0-" and "1.0.0-a." are both
// refused.
Result<std::vector<std::string>> parse_identifiers(std::string_view text, std::string_view what,
                                                   LeadingZeros zeros) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    std::string_view id =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (id.empty()) return fail("empty identifier in " + std::string(what));
    if (auto bad = std::find_if_not(id.begin(), id.end(), is_identifier_char); bad != id.end()) {
      return fail("unexpected character " + quote_char(*bad) + " in " + std::string(what));
    }
    // Only an all-digit identifier counts as a number: "01" is refused, while "0" and "01a" pass.
    if (zeros == LeadingZeros::Refused && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return fail("invalid leading zero in " + std::string(what) + " identifier " +
                  std::string(id));
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// The first differing pair decides, and a numeric identifier sorts below one with a letter or
// hyphen, so "alpha.1" is below "alpha.beta".
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = is_digits(a[i]);
    bool bn = is_digits(b[i]);
    if (an && bn) {
      // Compare numerically without overflow: once leading zeros (which build
      // metadata may carry) are gone, the longer digit string is the larger.
      std::string_view x = a[i], y = b[i];
      // For an all-zero string the search returns npos; the min turns that into the full length,
      // since removing more than the view holds is undefined. "0" and "000" both become empty and
      // compare equal.
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      // With equal lengths and digits only, text order is numeric order.
      if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (int c = a[i].compare(b[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers matched, so the longer list is the larger: "alpha" is below "alpha.1".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semantic version");
  Version v;
  std::string_view core = text;
  std::string_view pre, build;
  // The flags tell a missing tail from an empty one: "1.0.0" is valid, but "1.0.0+" must reach the
  // identifier parser and fail there.
  bool has_pre = false, has_build = false;
  // Build metadata starts at the first "+"; a "-" before it starts the
  // pre-release, and later ones belong to its identifiers.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.');
    // A missing dot means the next number is absent, hence i + 1. For "1.2" the second pass finds
    // no dot in "2" and reports the patch number as missing before parsing the "2".
    if (i < 2 && dot == std::string_view::npos) {
      return fail("unexpected end of input while parsing " + std::string(names[i + 1]) +
                  " version number");
    }
    std::string_view part = i < 2 ? core.substr(0, dot) : core;
    if (i == 2 && part.find('.') != std::string_view::npos) {
      return fail("unexpected character '.' after patch version number");
    }
    auto number = parse_number(part, names[i]);
    if (!number) return std::move(number).take_error();
    *parts[i] = *number;
    if (i < 2) core = core.substr(dot + 1);
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre, "pre-release version", LeadingZeros::Refused);
    if (!ids) return std::move(ids).take_error();
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build, "build metadata", LeadingZeros::Allowed);
    if (!ids) return std::move(ids).take_error();
    v.build = std::move(*ids);
  }
  return v;
}

// An empty list writes no separator. Since parsing refuses leading zeros in the core and keeps
// identifiers verbatim, a parsed version prints as the text it came from.
std::string Version::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  auto join = [&out](char lead, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    out += lead;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) out += '.';
      out += ids[i];
    }
  };
  join('-', pre);
  join('+', build);
  return out;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A version with a pre-release sorts below the same version without one.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Equal by precedence: build metadata breaks the tie the same way, and a
  // version without any sorts below one with some.
  return compare_identifiers(a.build, b.build);
}

}  // namespace tavro
