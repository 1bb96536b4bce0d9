/*
 * Runs DateTime::parse_rfc3339 over tables of valid and invalid texts. Valid ones are written back
 * with to_rfc3339 and must come out in one canonical form; invalid ones must be refused with a
 * message that names the fault. Both are compared as whole strings, so a change of wording or
 * format shows up here.
 */
#include "core/datetime.h"

#include <gtest/gtest.h>

namespace tavro {
namespace {

// Canonical form has a capital T and Z, no trailing zeros in the fraction, at most nine fraction
// digits, and Z for an offset of zero with either sign. Other offsets stay as written; the time is
// not converted to UTC.
TEST(DateTime, ReadsValidDateTimesIntoCanonicalForm) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // For the leap seconds, 15:59:60 at -08:00 is 23:59:60 UTC the same day, and 01:29:60 at +01:30
  // on 1 January is 23:59:60 UTC on 31 December.
  const Case cases[] = {
      {"2020-06-22T19:25:57Z", "2020-06-22T19:25:57Z"},
      {"2020-06-22t19:25:57z", "2020-06-22T19:25:57Z"},
      {"2020-06-22T19:25:57.000Z", "2020-06-22T19:25:57Z"},
      {"2020-06-22T19:25:57.1200+02:00", "2020-06-22T19:25:57.12+02:00"},
      {"2020-06-22T19:25:57.1234567891234-05:30", "2020-06-22T19:25:57.123456789-05:30"},
      {"2020-06-22T19:25:57+00:00", "2020-06-22T19:25:57Z"},
      {"2020-06-22T19:25:57-00:00", "2020-06-22T19:25:57Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},  // leap year
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},  // divisible by 400
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999+23:59", "9999-12-31T23:59:59.999999999+23:59"},
      // A leap second is the last second of a UTC day, whatever the offset.
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
      {"2016-12-31T15:59:60-08:00", "2016-12-31T15:59:60-08:00"},
      {"2017-01-01T01:29:60+01:30", "2017-01-01T01:29:60+01:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto dt = DateTime::parse_rfc3339(c.text);
    ASSERT_TRUE(dt.ok()) << dt.error();
    EXPECT_EQ(dt->to_rfc3339(), c.canonical);
  }
  // The fields hold the local time as written, so the hour is 5 although it is 06:36 in UTC. A
  // fraction of .25 becomes 250,000,000 nanoseconds, and the minus sign covers the offset's
  // minutes too: -(60 + 30) = -90.
  auto parts = DateTime::parse_rfc3339("2021-03-04T05:06:07.25-01:30");
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->year, 2021);
  EXPECT_EQ(parts->month, 3);
  EXPECT_EQ(parts->day, 4);
  EXPECT_EQ(parts->hour, 5);
  EXPECT_EQ(parts->minute, 6);
  EXPECT_EQ(parts->second, 7);
  EXPECT_EQ(parts->nanosecond, 250000000u);
  EXPECT_EQ(parts->offset_minutes, -90);
}

TEST(DateTime, RefusesWithTheFault) {
  struct Case {
    const char* text;
    const char* fault;
  };
  // A day is checked against 01 to 31 and also against its month: 31 April is in range but does
  // not exist, and 1900 is no leap year because it divides by 100 but not by 400. Offsets in the
  // messages count bytes from zero, so the second '-' of 2024-1-01 is at 6. A second of 60 at
  // 23:59 and +01:00 is refused because it is 22:59 in UTC.
  const Case cases[] = {
      {"", "unexpected end of input, expected year of 4 digits"},
      {"2024-13-01T00:00:00Z", "month 13 is out of range, expected 01 to 12"},
      {"2024-00-01T00:00:00Z", "month 00 is out of range, expected 01 to 12"},
      {"2024-01-00T00:00:00Z", "day 00 is out of range, expected 01 to 31"},
      {"2023-02-29T00:00:00Z", "day 29 does not exist in February 2023"},
      {"1900-02-29T00:00:00Z", "day 29 does not exist in February 1900"},
      {"2024-04-31T00:00:00Z", "day 31 does not exist in April 2024"},
      {"2024-01-01T24:00:00Z", "hour 24 is out of range, expected 00 to 23"},
      {"2024-01-01T00:60:00Z", "minute 60 is out of range, expected 00 to 59"},
      {"2024-01-01T00:00:61Z", "second 61 is out of range, expected 00 to 60"},
      {"2024-01-01T23:59:60+01:00", "second 60 is only valid in the last minute of a UTC day"},
      {"2024-01-01T12:00:60Z", "second 60 is only valid in the last minute of a UTC day"},
      {"2024-01-01T00:00:00+24:00", "offset hour 24 is out of range, expected 00 to 23"},
      {"2024-01-01T00:00:00+01:60", "offset minute 60 is out of range, expected 00 to 59"},
      {"24-01-01T00:00:00Z", "unexpected '-' at offset 2, expected year of 4 digits"},
      {"2024-1-01T00:00:00Z", "unexpected '-' at offset 6, expected month of 2 digits"},
      {"2024-01-01 00:00:00Z", "unexpected ' ' at offset 10, expected 'T'"},
      {"2024-01-01", "unexpected end of input, expected 'T'"},
      {"2024-01-01T00:00Z", "unexpected 'Z' at offset 16, expected ':'"},
      {"2024-01-01T00:00:00",
       "unexpected end of input, expected 'Z' or an offset such as '+01:00'"},
      {"2024-01-01T00:00:00.Z",
       "unexpected 'Z' at offset 20, expected a digit of the fraction of a second"},
      {"2024-01-01T00:00:00+0100", "unexpected '0' at offset 22, expected ':'"},
      {"2024-01-01T00:00:00Z ", "unexpected ' ' at offset 20, expected the end of the date-time"},
      {"2024-01-01T00:00:00\xc2\xa0Z",
       "unexpected byte 0xC2 at offset 19, expected 'Z' or an offset such as '+01:00'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto dt = DateTime::parse_rfc3339(c.text);
    // Fatal, because a text accepted by mistake has no error to compare.
    ASSERT_FALSE(dt.ok());
    EXPECT_EQ(dt.error(), c.fault);
  }
}

}  // namespace
}  // namespace tavro
