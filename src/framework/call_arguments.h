#pragma once

// The arguments of a page's call, read from the JSON text of its request body.

#include <string>

#include "core/json.h"

namespace tavro::fw {

// The value of the JSON text `body`, exactly as Json::parse gives it, or a
// discarded value when the text is not JSON. An empty body is an empty
// object.
//
// A file that a page hands over (save_download) arrives as one long base64
// string. Parsed the ordinary way, such a string is read one character at a
// time and copied twice more, which for tens of megabytes costs seconds and
// several times its size in memory. So the longest long string value whose
// text is its value (printable ASCII without escapes) is cut out before the
// rest is parsed, and the body's own buffer then becomes that string, without
// a copy. Every judgement of the text's validity stays with the JSON library.
Json parse_call_arguments(std::string body);

}  // namespace tavro::fw
