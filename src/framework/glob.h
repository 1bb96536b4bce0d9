#pragma once

// Glob patterns, as the grants use them for window labels and the opener's
// scope uses them for whole URLs: "*" stands for any run of characters
// ("/" included), "?" for exactly one, "[abc]", "[a-z]" and "[!a-z]" for one
// character of a class. Every other character stands for itself, so a
// pattern without wildcards ("main") matches exactly its own text. Matching
// is case-sensitive and works on Unicode code points.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tavro::fw {

class GlobPattern {
 public:
  // Fails on a character class that is never closed.
  static Result<GlobPattern> parse(std::string_view text);

  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  enum class Kind { Literal, AnyOne, AnyRun, Class };
  enum class Negation { Plain, Negated };
  struct Token {
    Kind kind = Kind::Literal;
    char32_t literal = 0;
    std::vector<Range> ranges;
    Negation negation = Negation::Plain;
  };

  bool token_matches(const Token& token, char32_t c) const;

  std::string text_;
  std::vector<Token> tokens_;
};

// Parses `pattern` and matches `text` against it; a pattern that does not
// parse matches nothing.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace tavro::fw
