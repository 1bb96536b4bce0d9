#pragma once

// Conversions between the UTF-8 text the rest of the shell uses and the
// UTF-16 that every wide-character Windows call takes, and the failure text
// for a system error code.

#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform::windows {

// The UTF-16 form of `text`, or nullopt when `text` is not valid UTF-8.
std::optional<std::wstring> to_wide(std::string_view text);

// The UTF-8 form of `text`; a lone surrogate becomes U+FFFD, so the result is
// always valid (Windows names may hold such units).
std::string to_utf8(std::wstring_view text);

// The system's description of `code` followed by " (os error N)".
std::string os_error_text(unsigned long code);

}  // namespace tavro::platform::windows
