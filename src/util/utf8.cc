/*
 * Converts between UTF-8 bytes and code points, one at a time. Decoding picks the sequence length
 * from the lead byte, checks the bytes after it and then joins their payload bits; encoding picks
 * the length from the size of the value.
 */
#include "util/utf8.h"

namespace ostcli::util {

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const size_t n = s.size() - pos;
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  const DecodedRune bad{kRuneError, 1};
  // Tests the bound before it reads, so a sequence cut off at the end of s counts as invalid. The
  // checks on p[1] below rely on this having passed.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only encode values below 0x80, which have a one-byte
  // form.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    // Second-byte limits exclude overlong forms (E0) and surrogates (ED).
    if (c0 == 0xE0 && p[1] < 0xA0) return bad;
    if (c0 == 0xED && p[1] > 0x9F) return bad;
    // For example, E6 97 A5 gives 0x6000 | 0x5C0 | 0x25 = U+65E5.
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    // F0 90 starts at U+10000, the first value that needs four bytes; F4 8F ends at U+10FFFF.
    if (c0 == 0xF0 && p[1] < 0x90) return bad;
    if (c0 == 0xF4 && p[1] > 0x8F) return bad;
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 |
                                  (p[3] & 0x3F)),
            4};
  }
  return bad;
}

void AppendRune(std::string* out, char32_t r) {
  // The replacement then takes the three-byte branch and comes out as EF BF BD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace ostcli::util
