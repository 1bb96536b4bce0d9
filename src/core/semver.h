#pragma once

// Semantic Versioning 2.0.0: parsing and precedence (with build metadata as
// the last tie-breaker, so "1.0.0+2" sorts above "1.0.0+1").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tavro {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers after "-"
  std::vector<std::string> build;  // dot-separated identifiers after "+"

  static Result<Version> parse(std::string_view text);
  std::string to_string() const;
};

// <0, 0, >0 like strcmp.
int compare(const Version& a, const Version& b);
inline bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }
inline bool operator==(const Version& a, const Version& b) { return compare(a, b) == 0; }

}  // namespace tavro
