/*
 * Words a JSON value for an error message and measures how deeply a value nests, using an explicit
 * stack on the heap in place of recursion.
 */
#include "core/json.h"

#include <vector>

namespace tavro {

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

bool nesting_at_most(const Json& value, std::size_t levels) {
  // Each entry is a container still to be looked into and its level.
  std::vector<std::pair<const Json*, std::size_t>> pending;
  // A scalar is never pushed, so it passes even when `levels` is 0.
  if (value.is_structured()) pending.emplace_back(&value, 1);
  while (!pending.empty()) {
    auto [container, level] = pending.back();
    pending.pop_back();
    // Stops at the first container that lies too deep: for "[[]]" with `levels` 1, the inner array
    // was pushed with level 2 and fails here.
    if (level > levels) return false;
    for (const auto& child : *container) {
      if (child.is_structured()) pending.emplace_back(&child, level + 1);
    }
  }
  return true;
}

}  // namespace tavro
