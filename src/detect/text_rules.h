#pragma once
// The scalar text tests of schema detection: integer, floating-point,
// boolean and timestamp texts, each decided on the whole text (nothing is
// trimmed). They follow the standard number and time forms of the Go
// library that schema documents have always been checked against: 64-bit
// integers, floating-point syntax with underscores, hexadecimal mantissas
// and inf/nan words, and fourteen timestamp layouts.
//
// None of these allocates: detection calls them on every value of a file.
//
// Thread rule: pure functions.

#include <string_view>

namespace ostcli::detect {

// An optional sign, then one or more ASCII digits, within the signed 64-bit
// range. Leading zeros are allowed.
bool IsIntegerText(std::string_view s);

// How wide a floating-point number must be to hold a float text.
enum class FloatWidth {
  kNone,  // not a float text, or too large even for 64 bits
  k32,    // fits 32 bits (and so 64)
  k64,    // overflows 32 bits, fits 64
};

// Classifies a float text at both widths with one scan: a decimal or
// hexadecimal (binary exponent required) mantissa with optional exponent,
// underscores only between digits, or inf/infinity (optional sign) or nan
// (no sign) in any letter case. Values too small for a width round to zero
// and are accepted.
FloatWidth FloatTextWidth(std::string_view s);
inline bool IsFloatText(std::string_view s, int bits) {
  FloatWidth w = FloatTextWidth(s);
  return bits == 32 ? w == FloatWidth::k32 : w != FloatWidth::kNone;
}

// One of 1 t T TRUE true True 0 f F FALSE false False.
bool IsBooleanText(std::string_view s);

// True when the text parses in full under one of the fourteen timestamp
// layouts (C library date, Unix date, RFC 822 and 822Z, RFC 850, RFC 1123 and
// 1123Z, RFC 3339, and the ISO and slashed date / date-time / date-time-offset
// forms). The parsed instant is not needed and not computed.
bool IsTimestampText(std::string_view s);

// True when the text is an RFC 3339 timestamp (the eighth layout alone), as
// a JSON timestamp string must be.
bool IsRfc3339Text(std::string_view s);

}  // namespace ostcli::detect
