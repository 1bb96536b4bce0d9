/*
 * Compiles glob patterns into tokens and matches whole texts against them, one code point at a
 * time. Pattern and text pass through the same decode(), so a stray byte reads alike on both
 * sides. parse() must succeed before matches() can run; glob_matches() does both for a single use.
 * No character is special to the wildcards, so "*" and "?" also match "/".
 */
#include "framework/glob.h"

#include <cstddef>

namespace tavro::fw {
namespace {

// Decodes UTF-8 leniently: a byte that does not start a well-formed sequence
// stands for itself, so every text still has a definite reading.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t value = lead;
    // The lead byte gives the length and the top bits of the value. For the bytes c3 a9, 0xc3
    // leaves 3, and adding six bits from 0xa9 gives 0xe9.
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      value = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      value = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      value = lead & 0x07u;
    }
    bool well_formed = length == 1 || i + length <= text.size();
    for (std::size_t k = 1; well_formed && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0u) != 0x80u) {
        well_formed = false;
      } else {
        value = (value << 6) | (next & 0x3fu);
      }
    }
    // Only the lead byte is consumed, so the bytes after it are read again as possible starts of
    // their own.
    if (!well_formed) {
      length = 1;
      value = lead;
    }
    out.push_back(value);
    i += length;
  }
  return out;
}

}  // namespace

Result<GlobPattern> GlobPattern::parse(std::string_view text) {
  GlobPattern pattern;
  pattern.text_ = std::string(text);
  const std::u32string chars = decode(text);
  std::size_t i = 0;
  while (i < chars.size()) {
    Token token;
    const char32_t c = chars[i];
    if (c == U'*') {
      // A run of stars means no more than one star does.
      if (pattern.tokens_.empty() || pattern.tokens_.back().kind != Kind::AnyRun) {
        token.kind = Kind::AnyRun;
        pattern.tokens_.push_back(token);
      }
      ++i;
      continue;
    }
    if (c == U'?') {
      token.kind = Kind::AnyOne;
      pattern.tokens_.push_back(token);
      ++i;
      continue;
    }
    if (c == U'[') {
      token.kind = Kind::Class;
      std::size_t k = i + 1;
      if (k < chars.size() && chars[k] == U'!') {
        token.negation = Negation::Negated;
        ++k;
      }
      // A ']' right after the opening bracket is a member, not the end.
      bool first = true;
      while (k < chars.size() && (first || chars[k] != U']')) {
        first = false;
        // A '-' makes a range only with a member on each side: "[a-z]" is one range, while "[a-]"
        // holds 'a' and '-'. A backward range such as "[z-a]" fails the whole pattern.
        if (k + 2 < chars.size() && chars[k + 1] == U'-' && chars[k + 2] != U']') {
          if (chars[k] > chars[k + 2]) {
            return fail("invalid range in glob pattern: " + pattern.text_);
          }
          token.ranges.push_back({chars[k], chars[k + 2]});
          k += 3;
        } else {
          token.ranges.push_back({chars[k], chars[k]});
          ++k;
        }
      }
      // "[]" and "[!]" end here too, as their only ']' was taken as a member.
      if (k >= chars.size())
        return fail("unclosed character class in glob pattern: " + pattern.text_);
      pattern.tokens_.push_back(std::move(token));
      i = k + 1;
      continue;
    }
    token.kind = Kind::Literal;
    token.literal = c;
    pattern.tokens_.push_back(token);
    ++i;
  }
  return pattern;
}

bool GlobPattern::token_matches(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Kind::Literal:
      return token.literal == c;
    case Kind::AnyOne:
      return true;
    case Kind::Class: {
      bool inside = false;
      for (const auto& range : token.ranges) {
        if (c >= range.first && c <= range.last) inside = true;
      }
      return token.negation == Negation::Plain ? inside : !inside;
    }
    // matches() deals with stars before it asks about a token, so a star consumes nothing here.
    case Kind::AnyRun:
      return false;
  }
  return false;
}

bool GlobPattern::matches(std::string_view text) const {
  const std::u32string chars = decode(text);
  // Greedy matching that falls back to the most recent star: linear in the
  // text for each star, with no recursion for a page to blow up.
  std::size_t t = 0;
  std::size_t p = 0;
  // An index past the last token means that no star has been seen yet.
  std::size_t star = tokens_.size();
  std::size_t resume = 0;
  while (t < chars.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Kind::AnyRun) {
      star = p++;
      resume = t;
    } else if (p < tokens_.size() && token_matches(tokens_[p], chars[t])) {
      ++p;
      ++t;
    } else if (star != tokens_.size()) {
      // The star takes one more character and the tokens after it are tried afresh. For "a*bc" on
      // "abbc", 'c' fails against the second 'b', so matching resumes there with 'b' and succeeds.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Kind::AnyRun) ++p;
  // Stars left over match nothing, so "a*" accepts "a"; any other token left over means the text
  // was too short.
  return p == tokens_.size();
}

// A pattern that does not parse matches no text, and the caller cannot tell this from an ordinary
// mismatch.
bool glob_matches(std::string_view pattern, std::string_view text) {
  const auto parsed = GlobPattern::parse(pattern);
  return parsed && parsed->matches(text);
}

}  // namespace tavro::fw
