#pragma once

// Replies and event payloads keep their keys in the order they were written
// ("success" before "path", "available" before "error"), so the ordered
// flavour is the one JSON type of the shell.

#include <nlohmann/json.hpp>

namespace tavro {
using Json = nlohmann::ordered_json;
}  // namespace tavro
