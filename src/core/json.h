#pragma once

// Replies and event payloads keep their keys in the order they were written
// ("success" before "path", "available" before "error"), so the ordered
// flavour is the one JSON type of the shell.

#include <nlohmann/json.hpp>
#include <string>

namespace tavro {
using Json = nlohmann::ordered_json;

// How a refusal names a value of the wrong type: "integer `5`",
// "string \"x\"", "sequence", "map".
std::string describe_json_value(const Json& value);
}  // namespace tavro
