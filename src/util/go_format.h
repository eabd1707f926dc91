#pragma once
// Text forms that follow Go's conventions, written once here: %q quoting,
// strconv's number forms and %v of floating-point numbers.
//
// Thread rule: pure functions.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostcli::util {

// %q of a text: double quotes, Go's backslash escapes (\a \b \f \n \r \t \v
// \\ \"), printable characters as they are, other bytes and runes as \xHH,
// \uHHHH or \UHHHHHHHH.
std::string Quote(std::string_view s);
void AppendQuote(std::string* out, std::string_view s);

// strconv.FormatFloat(v, 'g', -1, bits): the shortest text that reads back
// as the same value at the given width (32 or 64), e.g. "1e+06", "0.1".
std::string FormatFloat(double v, int bits);

// %v of a float64 (or float32 with bits == 32): shortest form, in %e form
// only when the exponent is below -4 or at least 21.
std::string FormatFloatV(double v, int bits);

}  // namespace ostcli::util
