#pragma once

// The arguments of a page's call, read from the JSON text of its request body.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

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

// How deep a call's arguments may nest. No command takes anything close to
// it; the limit is there because copying and writing out a JSON value
// recurses once per level, and a page can send a body nested deep enough to
// exhaust the stack.
inline constexpr std::size_t kMaxArgumentDepth = 256;

// Whether the arrays and objects of the JSON text `text` nest deeper than
// `limit`. It reads the text as written, without parsing it, so it is safe
// on any body; brackets inside strings do not count.
bool nests_deeper_than(std::string_view text, std::size_t limit);

// The arguments of a call from its request body: refused when they nest
// deeper than kMaxArgumentDepth (judged on the text, before anything
// recursive touches it), when the body is not JSON, or when it is not an
// object.
Result<Json> read_call_arguments(std::string body);

}  // namespace tavro::fw
