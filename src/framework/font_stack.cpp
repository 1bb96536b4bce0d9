#include "framework/font_stack.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace tavro::fw {
namespace {

constexpr std::string_view kProperty = "font-family";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The generic families and the keywords a whole list can be: the engine
// answers these from its own settings, never by a lookup of the name.
bool resolved_by_engine(std::string_view entry) {
  static constexpr std::array<std::string_view, 12> kKeywords = {
      "serif", "sans-serif", "monospace", "cursive", "fantasy", "math",
      "emoji", "fangsong",   "inherit",   "initial", "unset",   "revert"};
  if (entry.size() > 8 && equals_ignoring_case(entry.substr(0, 8), "-webkit-")) return true;
  return std::any_of(kKeywords.begin(), kKeywords.end(),
                     [&](std::string_view k) { return equals_ignoring_case(entry, k); });
}

// The family an entry of a list names: a quoted name without its quotes,
// an unquoted one as written. Empty for an entry with an escape or a stray
// quote, which is left as it is.
std::string family_of(std::string_view entry) {
  if (entry.find('\\') != std::string_view::npos) return {};
  if (entry.size() >= 2 && (entry.front() == '"' || entry.front() == '\'')) {
    if (entry.back() != entry.front()) return {};
    std::string_view inner = entry.substr(1, entry.size() - 2);
    if (inner.find(entry.front()) != std::string_view::npos) return {};
    return std::string(inner);
  }
  if (entry.find_first_of("\"'") != std::string_view::npos) return {};
  return std::string(entry);
}

// Just past the quoted text that starts at `at` (a quote), its escapes
// taken into account. npos when the quote never closes before the markup
// around the style goes on (a `<` or `>`, which no family name holds).
size_t past_quoted(std::string_view text, size_t at) {
  const char quote = text[at];
  for (size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<' || c == '>') return std::string_view::npos;
    if (c == '\\')
      ++i;
    else if (c == quote)
      return i + 1;
  }
  return std::string_view::npos;
}

bool is_quote(char c) {
  return c == '"' || c == '\'';
}

// Where a declaration's value ends: at the `;` or `}` outside quotes, at the
// markup around the style, or where the text ends. npos when a quote is
// never closed.
size_t value_end(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size();) {
    const char c = text[i];
    if (is_quote(c)) {
      i = past_quoted(text, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == ';' || c == '}' || c == '<' || c == '>') return i;
    ++i;
  }
  return text.size();
}

// The entries of a list, split at the commas outside quotes. Empty when
// the list holds something other than names and commas.
std::vector<std::string_view> entries_of(std::string_view value) {
  std::vector<std::string_view> entries;
  size_t start = 0;
  for (size_t i = 0; i <= value.size();) {
    const char c = i < value.size() ? value[i] : ',';
    if (is_quote(c)) {
      i = past_quoted(value, i);
      if (i == std::string_view::npos) return {};
      continue;
    }
    if (c == '!' || c == '(' || c == '/') return {};  // !important, var(), comments
    if (c == ',') {
      std::string_view entry = trimmed(value.substr(start, i - start));
      if (entry.empty()) return {};
      entries.push_back(entry);
      start = i + 1;
    }
    ++i;
  }
  return entries;
}

std::string pruned_value(std::string_view value, const FamilyAvailable& available) {
  std::vector<std::string_view> entries = entries_of(value);
  if (entries.size() < 2) return std::string(value);
  std::vector<std::string_view> kept;
  bool kept_a_family = false;
  for (std::string_view entry : entries) {
    if (resolved_by_engine(entry)) {
      kept.push_back(entry);
      continue;
    }
    std::string family = family_of(entry);
    if (family.empty() || available(family)) {
      kept.push_back(entry);
      kept_a_family = true;
    }
  }
  // A list with nothing the engine could draw left in it stays whole, so
  // that the engine's own fallback sees what it would have seen.
  if (!kept_a_family && std::none_of(kept.begin(), kept.end(), resolved_by_engine)) {
    return std::string(value);
  }
  if (kept.size() == entries.size()) return std::string(value);
  // The value's own leading and trailing space stays where it was.
  size_t lead = value.find_first_not_of(" \t\n\r\f");
  size_t tail = value.find_last_not_of(" \t\n\r\f");
  std::string out(value.substr(0, lead));
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += ", ";
    out += kept[i];
  }
  out += value.substr(tail + 1);
  return out;
}

bool name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

}  // namespace

std::string prune_font_stacks(std::string_view text, const FamilyAvailable& available) {
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (size_t at = text.find(kProperty); at != std::string_view::npos;
       at = text.find(kProperty, at + 1)) {
    if (at < done) continue;
    // A whole property name: `font-family`, not `--my-font-family`.
    if (at > 0 && name_char(text[at - 1])) continue;
    size_t colon = at + kProperty.size();
    while (colon < text.size() && is_space(text[colon])) ++colon;
    if (colon >= text.size() || text[colon] != ':') continue;
    size_t end = value_end(text, colon + 1);
    if (end == std::string_view::npos) continue;
    out.append(text.substr(done, colon + 1 - done));
    out += pruned_value(text.substr(colon + 1, end - colon - 1), available);
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace tavro::fw
