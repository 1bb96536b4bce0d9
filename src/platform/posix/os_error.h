#pragma once

// The failure text for a system error code, in the form the page is shown:
// the system's description, then " (os error N)".

#include <string.h>

#include <string>

namespace tavro::platform::posix {

namespace detail {
// strerror_r comes in two flavours, chosen by feature macros; these overloads
// accept whichever one the C library declares.
inline const char* error_description(int result, const char* buffer) {
  return result == 0 ? buffer : "Unknown error";
}
inline const char* error_description(const char* result, const char*) {
  return result;
}
}  // namespace detail

inline std::string os_error_text(int code) {
  char buffer[256] = {};
  // strerror is not thread-safe, and saves may run on several threads.
  const char* description =
      detail::error_description(strerror_r(code, buffer, sizeof buffer), buffer);
  return std::string(description) + " (os error " + std::to_string(code) + ")";
}

}  // namespace tavro::platform::posix
