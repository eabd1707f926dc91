/*
 * Names the kind of a viewed value for error messages and checks text for well-formed UTF-8 in one
 * pass without allocating.
 */
#include "client/value_view.h"

#include <cstring>

namespace ostcli::client {

const char* TypeName(const ValueView& v) {
  using K = ValueView::Kind;
  switch (v.kind()) {
    case K::kAbsent: return "<nil>";
    case K::kText: return "string";
    case K::kNumberText: return "json.Number";
    case K::kBool: return "bool";
    case K::kList: return "[]interface {}";
    case K::kMap: return "map[string]interface {}";
  }
  return "<nil>";
}

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char* end = p + s.size();
  while (p < end) {
    // Eight ASCII bytes at a time: most text is ASCII.
    if (end - p >= 8) {
      // memcpy reads the word without needing p to be aligned. The mask tests the top bit of all
      // eight bytes, so byte order does not matter.
      uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;       // overlong
      if (c == 0xED) hi = 0x9F;       // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;       // overlong
      if (c == 0xF4) hi = 0x8F;       // above U+10FFFF
    } else {
      return false;
    }
    // This must come before p[1] is read, or a sequence cut off at the end would read past the
    // buffer. E0 80 80 passes here but fails next, as 0x80 is below 0xA0.
    if (static_cast<size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

}  // namespace ostcli::client
