#pragma once
// Text forms that follow Go's conventions, written once here: %q quoting,
// strconv's shortest floating-point forms and %v of floating-point numbers.
// Integers need nothing special: %d and %v of an integer are its decimal
// text (absl::StrCat).
//
// Thread rule: pure functions.

#include <string>
#include <string_view>

namespace ostcli::util {

// %q of a text (strconv.Quote): double quotes around it; \a \b \f \n \r \t
// \v \\ \" for those characters; printable characters (letters, marks,
// numbers, punctuation, symbols and the ASCII space) as they are, also
// outside ASCII; other characters as \xHH (below U+0020 and U+007F),
// \uHHHH or \UHHHHHHHH; each byte of invalid UTF-8 as \xHH.
std::string Quote(std::string_view s);
void AppendQuote(std::string* out, std::string_view s);

// unicode.IsPrint: categories L, M, N, P, S and U+0020.
bool IsPrint(char32_t r);

// strconv.FormatFloat(v, 'g', -1, bits): the shortest text that reads back
// as the same value at the given width (32 or 64; at 32, v is first
// rounded to float). Exponent form ("1e+06", "1.5e-07") when the decimal
// exponent is below -4 or at least 6 (the shortest-digits rule), plain
// decimals otherwise; "NaN", "+Inf", "-Inf", "-0".
std::string FormatFloat(double v, int bits);

// strconv.FormatFloat(v, fmt, -1, bits) for fmt 'e', 'f' or 'g'.
std::string FormatFloatFmt(double v, char fmt, int bits);

// %v of a float64 (bits 64) or float32 (bits 32). Go prints %v of a float
// exactly as FormatFloat(v, 'g', -1, bits): fmt.Println(1e6) is "1e+06",
// 123456789.0 is "1.23456789e+08", float32(0.1) is "0.1".
inline std::string FormatFloatV(double v, int bits) { return FormatFloat(v, bits); }

}  // namespace ostcli::util
