/*
 * Pins the conversion between RFC 3339 text and a triple of Unix seconds, nanoseconds and UTC
 * offset in seconds, in both directions. Tables of fixed instants drive formatting and parsing, a
 * list of malformed texts must be refused, and a round trip joins the two. A separate civil-time
 * helper is checked on its own, with valid fields and then with one bad field at a time.
 */
#include "util/rfc3339.h"

#include <gtest/gtest.h>

namespace ostcli::util {
namespace {

// 2024-03-05T14:07:09Z
constexpr int64_t kT = 1709647629;

// The seconds stay in UTC and the offset shifts only the printed clock: 14:07:09Z with an offset
// of -19800 s prints as 08:37:09-05:30. The fraction loses its trailing zeros, so 500000000 ns
// prints as .5 while 1 ns needs nine digits.
TEST(Rfc3339, Format) {
  struct {
    Rfc3339Time t;
    const char* want;
  } cases[] = {
      {{kT, 0, 0}, "2024-03-05T14:07:09Z"},
      {{kT, 500000000, 0}, "2024-03-05T14:07:09.5Z"},
      {{kT, 1, 0}, "2024-03-05T14:07:09.000000001Z"},
      {{kT, 123456789, 2 * 3600}, "2024-03-05T16:07:09.123456789+02:00"},
      {{kT, 0, -(5 * 3600 + 30 * 60)}, "2024-03-05T08:37:09-05:30"},
      // Where Abseil alone would differ: a padded year, "Z" for UTC.
      {{-62135596800, 0, 0}, "0001-01-01T00:00:00Z"},
      {{253402300799, 999999999, 0}, "9999-12-31T23:59:59.999999999Z"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRfc3339(c.t), c.want);
}

TEST(Rfc3339, ParseIsStrictWhereAbseilIsLenient) {
  struct {
    const char* text;
    // Nanoseconds count forward from the second even before 1970: 23:59:59.25 on 1969-12-31 is
    // second -1 plus 250000000. With a negative offset UTC is ahead of the local reading, so
    // -23:59 adds 86340 to the seconds.
    Rfc3339Time want;
  } good[] = {
      {"2024-03-05T14:07:09Z", {kT, 0, 0}},
      {"2024-03-05T16:07:09.5+02:00", {kT, 500000000, 7200}},
      {"2024-03-05T14:07:09.1234567891Z", {kT, 123456789, 0}},
      {"1969-12-31T23:59:59.25Z", {-1, 250000000, 0}},
      {"2024-02-29T00:00:00Z", {1709164800, 0, 0}},
      // Far past 2262, where nanoseconds since 1970 leave 64 bits.
      {"9999-12-31T23:59:59Z", {253402300799, 0, 0}},
      {"9999-12-31T23:59:59.999999999-23:59", {253402300799 + 86340, 999999999, -86340}},
      {"0000-01-01T00:00:00Z", {-62167219200, 0, 0}},
  };
  for (const auto& c : good) {
    std::optional<Rfc3339Time> t = ParseRfc3339(c.text);
    // Stops the test before the dereference below when a text is refused.
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
  }
  for (const char* bad : {
           "2024-3-05T14:07:09Z",    // one-digit month (Abseil takes it)
           " 2024-03-05T14:07:09Z",  // blanks around (Abseil skips them)
           "2024-03-05T14:07:09Z ",  //
           "2024-03-05T14:07:60Z",   // a leap second (Abseil rolls it over)
           "2024-03-05T14:07:09+0200",
           "2024-03-05T14:07:09+24:00",
           "2024-03-05 14:07:09Z",
           "2024-03-05T14:07:09",
           "2024-03-05",
           "2024-03-05T14:07:09.Z",
           "2024-02-30T00:00:00Z",
           "2023-02-29T00:00:00Z",
           "2024-13-01T00:00:00Z",
           "2024-03-05T24:00:00Z",
           "+2024-03-05T14:07:09Z",
           "12024-03-05T14:07:09Z",
           "2024-03-05t14:07:09Z",
           "2024-03-05T14:07:09z",
       }) {
    EXPECT_FALSE(ParseRfc3339(bad).has_value()) << bad;
  }
  // Either-case mode relaxes the letters only: a space in place of the T is still refused.
  EXPECT_EQ(ParseRfc3339("2024-03-05t14:07:09z", Rfc3339Letters::kEitherCase), (Rfc3339Time{kT, 0, 0}));
  EXPECT_FALSE(ParseRfc3339("2024-03-05 14:07:09z", Rfc3339Letters::kEitherCase).has_value());
}

TEST(Rfc3339, RoundTripsInItsOwnOffset) {
  for (const char* text : {"2024-03-05T16:07:09.5+02:00", "9999-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00-00:30"}) {
    std::optional<Rfc3339Time> t = ParseRfc3339(text);
    ASSERT_TRUE(t.has_value()) << text;
    // Holds byte for byte because the texts are already in shortest form; .50 would come back as
    // .5.
    EXPECT_EQ(FormatRfc3339(*t), text);
  }
}

TEST(UnixSecondsFromCivil, RefusesOutOfRangeFields) {
  EXPECT_EQ(UnixSecondsFromCivil(2024, 3, 5, 14, 7, 9), kT);
  EXPECT_EQ(UnixSecondsFromCivil(1969, 12, 31, 23, 59, 59), -1);
  EXPECT_EQ(UnixSecondsFromCivil(9999, 12, 31, 23, 59, 59), 253402300799);
  // Each row breaks a single field, in the order year, month, day, hour, minute, second. The first
  // row names std::tuple to fix the element type for the bare braces after it.
  for (auto [y, mo, d, h, mi, s] : {std::tuple{2023, 2, 29, 0, 0, 0}, {2024, 4, 31, 0, 0, 0}, {2024, 13, 1, 0, 0, 0},
                                    {2024, 0, 1, 0, 0, 0}, {2024, 1, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0},
                                    {2024, 1, 1, 0, 60, 0}, {2024, 1, 1, 0, 0, 60}}) {
    EXPECT_FALSE(UnixSecondsFromCivil(y, mo, d, h, mi, s).has_value()) << y << "-" << mo << "-" << d;
  }
}

}  // namespace
}  // namespace ostcli::util
