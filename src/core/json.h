#pragma once

// Replies and event payloads keep their keys in the order they were written
// ("success" before "path", "available" before "error"), so the ordered
// flavour is the one JSON type of the shell.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace tavro {
using Json = nlohmann::ordered_json;

// How a refusal names a value of the wrong type: "integer `5`",
// "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);

// Whether arrays and objects nest no deeper than `levels` in `value` (a
// scalar is level 0, "[]" level 1). The JSON library parses and destroys
// values without recursion, but copies and writes them recursively, so a
// value from outside is measured (without recursion) before it is kept.
bool nesting_at_most(const Json& value, std::size_t levels);
}  // namespace tavro
