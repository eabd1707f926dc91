#pragma once
// UTF-8 decoding with Go's rules (unicode/utf8.DecodeRuneInString): a valid
// sequence yields its code point; anything else (a stray continuation byte,
// a truncated or overlong sequence, a surrogate, a value above U+10FFFF)
// yields U+FFFD with width 1, so callers step over bad input one byte at a
// time.
//
// Thread rule: pure functions.

#include <cstddef>
#include <string>
#include <string_view>

namespace ostcli::util {

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t width;  // bytes consumed; 1 for an invalid sequence
};

// REQUIRES: pos < s.size()
DecodedRune DecodeRune(std::string_view s, size_t pos);

// Appends the UTF-8 encoding of r (U+FFFD for a surrogate or a value above
// U+10FFFF).
void AppendRune(std::string* out, char32_t r);

}  // namespace ostcli::util
