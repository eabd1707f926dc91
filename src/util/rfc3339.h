#pragma once
// RFC 3339 date-times ("2024-03-05T14:07:09.25+02:00"), read and written
// once here for pipeline documents, feeds and the local service, and the
// civil-date arithmetic they need. Abseil does the arithmetic and the range
// checks; what is written by hand is only where our form is stricter or
// differs: exactly four year digits and two digits per field, no blanks,
// second 59 at most (no leap second), and "Z" for a zero offset.
//
// Thread rule: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostcli::util {

// An instant and the zone offset it was written with. Any year Abseil can
// hold fits (no overflow past 2262 as with nanoseconds in 64 bits).
struct Rfc3339Time {
  int64_t seconds = 0;     // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;       // 0 to 999,999,999
  int32_t utc_offset = 0;  // seconds east of UTC; 0 is UTC

  bool operator==(const Rfc3339Time&) const = default;
};

// Which letters separate date and time and mark UTC.
enum class Rfc3339Letters {
  kUpper,       // "T" and "Z" only
  kEitherCase,  // also "t" and "z" (RFC 3339 allows them)
};

// "YYYY-MM-DDTHH:MM:SS", an optional fraction (at least one digit; digits
// past the ninth are dropped), then "Z" or "+hh:mm" / "-hh:mm", nothing
// else. Out-of-range fields (month 13, February 30, hour 24, second 60,
// offset hour 24) are refused.
std::optional<Rfc3339Time> ParseRfc3339(std::string_view s, Rfc3339Letters letters = Rfc3339Letters::kUpper);

// The time in its own offset: four year digits (more past 9999, a sign
// before year 0), as many fraction digits as needed (none for whole
// seconds), "Z" for offset 0, else "+hh:mm" / "-hh:mm".
std::string FormatRfc3339(const Rfc3339Time& t);

// Seconds since the epoch of a civil time in UTC; nullopt when a field is
// out of range (month 0 or 13, day 31 of April, hour 24, minute or second
// 60).
std::optional<int64_t> UnixSecondsFromCivil(int64_t year, int month, int day, int hour, int minute, int second);

}  // namespace ostcli::util
