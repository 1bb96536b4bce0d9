/*
 * Turns RFC 3339 text into a DateTime and back. Parsing is one forward pass: a Reader holds the
 * text and a position that never moves back, while parse_rfc3339() asks it for fields and
 * separators in order and returns the first fault. Checks that span several fields, the day
 * against its month and second 60 against the offset, run once those fields are known. Writing
 * checks no ranges and formats the members as they stand.
 */
#include "core/datetime.h"

#include <cstdio>
#include <optional>

namespace tavro {

namespace {

// Centuries are leap years only when 400 divides them: 2000 is one, 1900 is not.
bool is_leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// `month` must already lie within 1 to 12, because it indexes the table unchecked.
int days_in_month(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

const char* const kMonthNames[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

// Reads the text left to right; each step names what it expected where it
// failed, with the offset of that character.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  bool at_digit() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }
  std::size_t pos() const { return pos_; }

  // Reads a field of exactly `count` digits into `out` and checks its range;
  // gives the fault, if any.
  std::optional<Error> field(int count, const char* what, int low, int high, int& out) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!at_digit()) {
        return unexpected(std::string(what) + " of " + std::to_string(count) + " digits");
      }
      value = value * 10 + (text_[pos_++] - '0');
    }
    // The range is checked after all digits are read, so month "1x" is faulted at the x, but hour
    // "24" gives "hour 24 is out of range, expected 00 to 23". On either fault `out` keeps its old
    // value.
    if (value < low || value > high) {
      char text[64];
      std::snprintf(text, sizeof text, "%s %0*d is out of range, expected %0*d to %0*d", what,
                    count, value, count, low, count, high);
      return fail(text);
    }
    out = value;
    return std::nullopt;
  }

  std::optional<Error> expect(char wanted) {
    if (take(wanted)) return std::nullopt;
    return unexpected(std::string("'") + wanted + "'");
  }

  // Moves on only when the character matches, so callers can try alternatives in turn.
  bool take(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // Call only while at_digit() holds; neither the end nor the character is checked here.
  int take_digit() { return text_[pos_++] - '0'; }

  Error unexpected(const std::string& expected) const {
    if (at_end()) return fail("unexpected end of input, expected " + expected);
    const auto byte = static_cast<unsigned char>(text_[pos_]);
    char found[16];
    // Bytes outside printable ASCII are shown in hex, so a line break reads "byte 0x0A" and cannot
    // break up the message.
    if (byte >= 0x20 && byte < 0x7f) {
      std::snprintf(found, sizeof found, "'%c'", byte);
    } else {
      std::snprintf(found, sizeof found, "byte 0x%02X", byte);
    }
    return fail(std::string("unexpected ") + found + " at offset " + std::to_string(pos_) +
                ", expected " + expected);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<DateTime> DateTime::parse_rfc3339(std::string_view text) {
  Reader in(text);
  DateTime dt;
  if (auto e = in.field(4, "year", 0, 9999, dt.year)) return *e;
  if (auto e = in.expect('-')) return *e;
  if (auto e = in.field(2, "month", 1, 12, dt.month)) return *e;
  if (auto e = in.expect('-')) return *e;
  if (auto e = in.field(2, "day", 1, 31, dt.day)) return *e;
  // The field check allows up to 31 in every month; this one refuses 2023-02-29.
  if (dt.day > days_in_month(dt.year, dt.month)) {
    return fail("day " + std::to_string(dt.day) + " does not exist in " +
                kMonthNames[dt.month - 1] + " " + std::to_string(dt.year));
  }
  if (!in.take('T') && !in.take('t')) return in.unexpected("'T'");
  if (auto e = in.field(2, "hour", 0, 23, dt.hour)) return *e;
  if (auto e = in.expect(':')) return *e;
  if (auto e = in.field(2, "minute", 0, 59, dt.minute)) return *e;
  if (auto e = in.expect(':')) return *e;
  if (auto e = in.field(2, "second", 0, 60, dt.second)) return *e;

  if (in.take('.')) {
    if (!in.at_digit()) return in.unexpected("a digit of the fraction of a second");
    std::uint32_t nanos = 0;
    int kept = 0;
    while (in.at_digit()) {
      const int digit = in.take_digit();
      // Digits past the ninth are below a nanosecond and are dropped.
      if (kept < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(digit);
        ++kept;
      }
    }
    // Scales a short fraction to nanoseconds: ".25" leaves 25 with two digits kept, and seven more
    // factors of ten make 250000000.
    for (; kept < 9; ++kept) nanos *= 10;
    dt.nanosecond = nanos;
  }

  if (!in.take('Z') && !in.take('z')) {
    int sign = 0;
    if (in.take('+')) {
      sign = 1;
    } else if (in.take('-')) {
      sign = -1;
    } else {
      return in.unexpected("'Z' or an offset such as '+01:00'");
    }
    int hours = 0, minutes = 0;
    if (auto e = in.field(2, "offset hour", 0, 23, hours)) return *e;
    if (auto e = in.expect(':')) return *e;
    if (auto e = in.field(2, "offset minute", 0, 59, minutes)) return *e;
    // The sign covers hours and minutes together: "-05:30" gives -330. "-00:00" gives 0, the same
    // as "Z".
    dt.offset_minutes = sign * (hours * 60 + minutes);
  }
  if (!in.at_end()) return in.unexpected("the end of the date-time");

  if (dt.second == 60) {
    // A leap second is inserted at the end of a UTC day, so in UTC the
    // minute must be 23:59, whatever the local offset.
    const int local = dt.hour * 60 + dt.minute;
    // Local time minus the offset can fall outside the day, and % keeps a negative sign, hence the
    // added 1440. 00:59 at +01:00 gives -1, which becomes 1439, or 23:59.
    const int utc = ((local - dt.offset_minutes) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return fail("second 60 is only valid in the last minute of a UTC day");
  }
  return dt;
}

std::string DateTime::to_rfc3339() const {
  char out[64];
  int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour,
                        minute, second);
  std::string text(out, static_cast<std::size_t>(n));
  if (nanosecond != 0) {
    std::snprintf(out, sizeof out, "%09u", static_cast<unsigned>(nanosecond));
    std::string fraction(out);
    // The nonzero test above ensures a digit other than 0 is found. Leading zeros stay: 250000000
    // becomes "25", 5 becomes "000000005".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += "." + fraction;
  }
  if (offset_minutes == 0) {
    text += "Z";
  } else {
    // Splitting the magnitude keeps the minus sign out of both parts: -330 gives 5 and 30, written
    // "-05:30".
    const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    std::snprintf(out, sizeof out, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                  magnitude % 60);
    text += out;
  }
  return text;
}

}  // namespace tavro
