#pragma once

// Strict base64 with the standard alphabet of RFC 4648 ("A"-"Z", "a"-"z",
// "0"-"9", "+", "/") and required, canonical "=" padding. The decoder accepts
// exactly the texts that encode() produces, so a decoded file and its text
// correspond one to one, and it describes the first fault it finds with one of
// these texts:
//
//   "Invalid symbol <byte>, offset <offset>."
//   "Invalid input length: <number of symbols>"
//   "Invalid padding"
//   "Invalid last symbol <byte>, offset <offset>."
//
// Which fault is "first" follows these rules, applied in this order:
//
//  1. The text is read in document order. The first byte that is neither a
//     symbol of the alphabet nor "=" is an invalid symbol at its own offset
//     (spaces, line breaks, "-" and "_" included).
//     The first "=" starts the padding, and padding is only valid when it
//     begins at the third or fourth place of a four-symbol group, consists of
//     nothing but "=" up to the end of the text, and does not run past the end
//     of that group. Otherwise that first "=" is a stray one and is reported
//     as "Invalid symbol 61" at its offset, ahead of anything that follows it:
//     "AB==C", "AA=A", "AA==AA==", "AA===" and "AB=!" all report offset 2,
//     "A===" reports offset 1, "AAAA=" offset 4 and "=" offset 0.
//  2. When the symbols end after a single symbol of a group (no "=" can
//     follow such a symbol without being stray), the length is wrong:
//     "A" and "AAAAA" give "Invalid input length: 1" and "...: 5".
//  3. Symbols and padding together must fill whole groups; an unpadded final
//     group ("AAA", "AA") or a short padding ("AA=") is "Invalid padding".
//  4. The bits of the last symbol that complete no byte must be zero, or it is
//     an invalid last symbol at its offset ("AB==" reports symbol 66 at 1).
//
// Rules 2 to 4 only concern the end of the text, so they are checked after the
// whole text has been read. A text that is both unpadded and carries leftover
// bits (such as "QUJ") is a padding fault.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavro::base64 {

// The most bytes that a text of `text_len` characters can decode to.
std::size_t decoded_size_upper_bound(std::size_t text_len);

// Decodes `text`, or describes its first fault.
Result<std::string> decode(std::string_view text);

// Decodes `text` into `out`, which must hold decoded_size_upper_bound(text.size())
// bytes, and returns the number of bytes written. On a fault the contents of
// `out` are unspecified. `out` may be `text.data()`: the decoder writes only
// over symbols it has already read, and a fault describes the text as it was.
Result<std::size_t> decode_into(std::string_view text, char* out);

// Encodes `bytes` with the standard alphabet and "=" padding.
std::string encode(std::string_view bytes);

}  // namespace tavro::base64
