#pragma once
// Text rules for stored values: which texts a field of each type accepts,
// and the conversions of the convert-field step.
//
// Thread rule: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostcli::server {

// An optional "+" or "-" and decimal digits, within the signed 64-bit range.
bool IsIntegerText(std::string_view s);
// A number that strtod reads in full and that fits the width (32 or 64).
bool IsFloatText(std::string_view s, int bits);
// The boolean texts of the client's detection rules: "1", "t", "T", "TRUE",
// "true", "True" and "0", "f", "F", "FALSE", "false", "False".
std::optional<bool> ParseBooleanText(std::string_view s);

// An instant: whole seconds since 1970 and nanoseconds.
struct Instant {
  int64_t seconds = 0;
  int32_t nanos = 0;
};
// Seconds since 1970 (an integer, or a decimal with a fraction), or an
// RFC 3339 time stamp ("2006-01-02T15:04:05Z", optional fraction, "Z" or a
// numeric offset).
std::optional<Instant> ParseTimestampText(std::string_view s);
// RFC 3339 in UTC, with the fraction only when it is not zero (trailing
// zeros dropped), as Go's time.RFC3339Nano writes it.
std::string FormatRfc3339(Instant t);

}  // namespace ostcli::server
