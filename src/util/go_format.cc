/*
 * Builds Go-style text for strings and floating-point numbers. Quoting walks the input rune by
 * rune and asks a table of printable ranges which runes may stay as they are. Floats are first
 * reduced to their shortest decimal digits and a point position, which two writers then lay out in
 * exponent or plain form.
 */
#include "util/go_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "util/utf8.h"

namespace ostcli::util {
namespace {

struct PrintRange {
  char32_t first, last;
};

// Must stay sorted by first, without overlaps, because IsPrint does a binary search on it.
constexpr PrintRange kPrintRanges[] = {
#include "util/unicode_print_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Writes the highest digit first and pads with zeros: 7 with two digits gives "07".
void appendHex(std::string* out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out->push_back(kHex[(v >> (4 * i)) & 15]);
}

// Shortest decimal digits of a finite value: digits "d1d2...dn" and the
// position of the decimal point dp, so the value is 0.d1d2...dn * 10^dp.
// Zero has no digits.
struct Decimal {
  bool neg = false;
  char digits[32];
  int nd = 0;
  int dp = 0;
};

// Takes finite values only; FormatFloatFmt handles NaN and infinities before the call. 123456
// prints as "1.23456e+05", giving digits 123456, nd 6 and dp 6.
Decimal shortestDecimal(double v, int bits) {
  Decimal d;
  char buf[64];
  // The float overload matters: 0.1 at 32 bits would otherwise show the extra digits of its value
  // widened to double.
  std::to_chars_result r = bits == 32
      ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
      : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = r.ptr;
  if (*p == '-') {
    d.neg = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.nd++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so the plus is skipped.
  if (p < end) std::from_chars(p + 1 + (p[1] == '+'), end, exp);
  while (d.nd > 0 && d.digits[d.nd - 1] == '0') --d.nd;  // to_chars prints "0e+00" for zero
  d.dp = d.nd == 0 ? 0 : exp + 1;
  return d;
}

void appendE(std::string* out, const Decimal& d, char fmt) {
  out->push_back(d.nd == 0 ? '0' : d.digits[0]);
  if (d.nd > 1) {
    out->push_back('.');
    out->append(d.digits + 1, d.nd - 1);
  }
  out->push_back(fmt);
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  out->push_back(exp < 0 ? '-' : '+');
  exp = std::abs(exp);
  if (exp < 10) out->push_back('0');
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, exp);
  out->append(buf, r.ptr);
}

// For 1e6, nd is 1 and dp is 7, so six zeros follow the digit. For 0.000123, dp is -3, and the
// negative indexes below supply the three zeros after the point.
void appendF(std::string* out, const Decimal& d) {
  if (d.dp > 0) {
    int m = std::min(d.nd, d.dp);
    out->append(d.digits, m);
    out->append(d.dp - m, '0');
  } else {
    out->push_back('0');
  }
  if (d.nd > d.dp) {
    out->push_back('.');
    for (int i = d.dp; i < d.nd; ++i) out->push_back(i < 0 ? '0' : d.digits[i]);
  }
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const PrintRange* end = std::end(kPrintRanges);
  // Finds the first range that starts after r; only the range before it can contain r, and there
  // is none if the search stops at the beginning.
  const PrintRange* it = std::upper_bound(std::begin(kPrintRanges), end, r,
                                          [](char32_t v, const PrintRange& pr) { return v < pr.first; });
  return it != std::begin(kPrintRanges) && r <= (it - 1)->last;
}

void AppendQuote(std::string* out, std::string_view s) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      // Each continue moves on to the next byte of the outer loop; characters without a case drop
      // out of the switch.
      switch (c) {
        case '\a': out->append("\\a"); continue;
        case '\b': out->append("\\b"); continue;
        case '\f': out->append("\\f"); continue;
        case '\n': out->append("\\n"); continue;
        case '\r': out->append("\\r"); continue;
        case '\t': out->append("\\t"); continue;
        case '\v': out->append("\\v"); continue;
        case '\\': out->append("\\\\"); continue;
        case '"': out->append("\\\""); continue;
      }
      if (c < 0x20 || c == 0x7F) {
        out->append("\\x");
        appendHex(out, c, 2);
      } else {
        out->push_back(static_cast<char>(c));
      }
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    // A valid rune outside ASCII takes at least two bytes, so a width of 1 here means a bad byte.
    // A real U+FFFD has width 3 and is kept.
    if (d.width == 1) {  // invalid UTF-8: one byte at a time
      out->append("\\x");
      appendHex(out, c, 2);
    } else if (IsPrint(d.rune)) {
      out->append(s.substr(i, d.width));
    } else if (d.rune < 0x10000) {
      out->append("\\u");
      appendHex(out, d.rune, 4);
    } else {
      out->append("\\U");
      appendHex(out, d.rune, 8);
    }
    i += d.width;
  }
  out->push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(&out, s);
  return out;
}

std::string FormatFloatFmt(double v, char fmt, int bits) {
  // Rounding comes before the infinity check, so 1e100 at 32 bits becomes "+Inf".
  if (bits == 32) v = static_cast<float>(v);
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  Decimal d = shortestDecimal(v, bits);
  std::string out;
  if (d.neg) out.push_back('-');
  if (fmt == 'g') {
    // With the shortest digits Go decides on precision 6.
    int exp = d.dp - 1;
    // 999999 has exponent 5 and stays plain; 1e6 has exponent 6 and becomes "1e+06".
    fmt = (exp < -4 || exp >= 6) ? 'e' : 'f';
  }
  if (fmt == 'e') {
    appendE(&out, d, 'e');
  } else {
    appendF(&out, d);
  }
  return out;
}

std::string FormatFloat(double v, int bits) { return FormatFloatFmt(v, 'g', bits); }

}  // namespace ostcli::util
