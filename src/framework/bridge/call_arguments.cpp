#include "framework/bridge/call_arguments.h"

#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace tavro::fw {

namespace {

// Shorter strings cost the JSON library little; only a string this long is
// worth taking out.
constexpr std::size_t kLargeString = 64 * 1024;

struct Quoted {
  std::size_t open = std::string_view::npos;  // the opening quote
  std::size_t close = 0;                      // the closing quote
  bool found() const { return open != std::string_view::npos; }
  std::size_t length() const { return close - open - 1; }
};

bool is_plain(std::string_view text) {
  bool plain = true;
  // No early exit, so that the loop stays simple enough to be vectorised.
  for (const char c : text) plain &= c >= 0x20 && c <= 0x7e;
  return plain;
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The longest string literal of at least kLargeString characters that
// stands where a value stands (not a key) and whose text is its value.
Quoted longest_plain_value(std::string_view text) {
  Quoted best;
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Outside a string every quote opens one; inside, the first quote that is
  // not escaped closes it.
  while (i < n) {
    const auto* open = static_cast<const char*>(std::memchr(data + i, '"', n - i));
    if (!open) break;
    std::size_t j = static_cast<std::size_t>(open - data) + 1;
    bool escaped = false;
    const char* close = nullptr;
    const char* quote = nullptr;
    while (j < n) {
      // The quote found last is still the next one unless the escape just
      // skipped was that very quote, so each byte is searched once and the
      // scan stays linear however many escapes a string holds.
      if (!quote || quote < data + j) {
        quote = static_cast<const char*>(std::memchr(data + j, '"', n - j));
        if (!quote) break;
      }
      const auto* backslash = static_cast<const char*>(
          std::memchr(data + j, '\\', static_cast<std::size_t>(quote - (data + j))));
      if (!backslash) {
        close = quote;
        break;
      }
      escaped = true;
      j = static_cast<std::size_t>(backslash - data) + 2;
    }
    // An unterminated string: the JSON library will say so.
    if (!close) break;
    const Quoted here{static_cast<std::size_t>(open - data),
                      static_cast<std::size_t>(close - data)};
    i = here.close + 1;
    if (escaped || here.length() < kLargeString ||
        (best.found() && here.length() <= best.length())) {
      continue;
    }
    std::size_t next = i;
    while (next < n && is_json_space(data[next])) ++next;
    const bool is_key = next < n && data[next] == ':';
    if (!is_key && is_plain(text.substr(here.open + 1, here.length()))) best = here;
  }
  return best;
}

// Stands in for the string that was cut out while the rest is parsed. Its
// random part keeps a page from sending a string that could be taken for it.
const std::string& placeholder() {
  static const std::string text = [] {
    std::random_device random;
    std::string value("\0tavro-large-argument-", 22);
    for (int k = 0; k < 4; ++k) value += std::to_string(random());
    return value;
  }();
  return text;
}

// The string value equal to `value` anywhere in `root`. Walked without
// recursion, so that deeply nested arguments cannot exhaust the stack.
Json* find_string(Json& root, const std::string& value) {
  std::vector<Json*> pending{&root};
  while (!pending.empty()) {
    Json* node = pending.back();
    pending.pop_back();
    if (node->is_string() && node->get_ref<const std::string&>() == value) return node;
    if (node->is_structured()) {
      for (auto& child : *node) pending.push_back(&child);
    }
  }
  return nullptr;
}

}  // namespace

Json parse_call_arguments(std::string body) {
  if (body.empty()) return Json::object();
  const Quoted large = longest_plain_value(body);
  if (!large.found()) return Json::parse(body, nullptr, false);

  std::string rest(body, 0, large.open);
  rest += Json(placeholder()).dump();
  rest.append(body, large.close + 1);
  Json args = Json::parse(rest, nullptr, false);
  if (args.is_discarded()) return args;
  // A later duplicate of its key may have replaced the placeholder, and the
  // string then goes the way the JSON library sends such a value.
  if (Json* slot = find_string(args, placeholder())) {
    std::memmove(body.data(), body.data() + large.open + 1, large.length());
    body.resize(large.length());
    *slot = Json(std::move(body));
  }
  return args;
}

bool nests_deeper_than(std::string_view text, std::size_t limit) {
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < n) {
    const char c = data[i];
    if (c == '"') {
      // Skip the string: its end is the first quote not preceded by an odd
      // number of backslashes. Long strings (a file handed over as text) are
      // crossed with memchr rather than byte by byte.
      std::size_t j = i + 1;
      for (;;) {
        const auto* quote = static_cast<const char*>(std::memchr(data + j, '"', n - j));
        if (!quote) return false;  // unterminated: the JSON library refuses it
        std::size_t at = static_cast<std::size_t>(quote - data);
        std::size_t backslashes = 0;
        while (at - backslashes > i + 1 && data[at - backslashes - 1] == '\\') ++backslashes;
        j = at + 1;
        if (backslashes % 2 == 0) break;
      }
      i = j;
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    ++i;
  }
  return false;
}

Result<Json> read_call_arguments(std::string body) {
  if (nests_deeper_than(body, kMaxArgumentDepth)) {
    return fail("the arguments of a call may not nest deeper than " +
                std::to_string(kMaxArgumentDepth) + " levels");
  }
  // No JSON text holds a raw NUL byte, and the JSON library would end the
  // text there and take what came before.
  const bool has_nul = body.find('\0') != std::string::npos;
  Json args = has_nul ? Json(Json::value_t::discarded) : parse_call_arguments(std::move(body));
  if (args.is_discarded() || !args.is_object()) {
    return fail("the arguments of a call must be a JSON object");
  }
  return args;
}

}  // namespace tavro::fw
