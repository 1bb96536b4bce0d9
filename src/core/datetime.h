#pragma once

// RFC 3339 date-times ("2024-05-01T12:30:00.25+02:00"), read strictly: every
// field has its fixed number of digits and its range, the day must exist in
// its month (February 29 only in leap years), and a leap second (":60") is
// only accepted in the last minute of a UTC day.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavro {

struct DateTime {
  int year = 0;  // 0 to 9999
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;  // 60 for a leap second
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC

  // Reads a date-time, or says what is wrong with it ("month 13 is out of
  // range, expected 01 to 12"). "T" and "Z" may be written in lower case, as
  // the format allows; a space instead of "T" is refused.
  static Result<DateTime> parse_rfc3339(std::string_view text);

  // The canonical RFC 3339 form: fractions without trailing zeros (none when
  // zero) and "Z" for a zero offset.
  std::string to_rfc3339() const;
};

}  // namespace tavro
