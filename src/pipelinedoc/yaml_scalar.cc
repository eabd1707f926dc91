/*
 * Decides what a scalar means when it stands unquoted, which style keeps its text intact when
 * written, and in what order keys are sorted. ResolvePlain sorts a text into null, boolean,
 * number, time stamp or plain text by trying the forms one after another. ChooseScalarStyle starts
 * from that answer and from a scan of the characters by analyze, then moves to stricter quoting
 * wherever the first choice would not survive. NaturalKeyLess stands apart from both and compares
 * keys so that numbers inside them sort by value. The functions keep no state between calls.
 */
#include "pipelinedoc/yaml_scalar.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipelinedoc/timestamp.h"
#include "util/utf8.h"

namespace ostcli::pipelinedoc {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view v : set) {
    if (s == v) return true;
  }
  return false;
}

// Digits with single underscores between them: "1_000".
bool digitRun(std::string_view s, size_t* i) {
  size_t start = *i;
  while (*i < s.size() && isDigit(s[*i])) {
    ++*i;
    // An underscore is consumed only when a digit follows, so the run in "1_" or "1__0" ends
    // before the first underscore and the caller sees the rest as unmatched.
    if (*i + 1 < s.size() && s[*i] == '_' && isDigit(s[*i + 1])) ++*i;
  }
  return *i > start;
}

bool finiteDecimal(const std::string& s) {
  // Underflow reads as zero or a subnormal; only overflow is refused.
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so end shows whether the whole text was a
  // number. "1e999" becomes infinity and is refused.
  return end == s.c_str() + s.size() && std::isfinite(v);
}

// A float that begins with "." (".5", ".5e3"): underscores only between
// digits, and it must not overflow.
bool dotFloat(std::string_view s) {
  // The caller has already seen the "." at index 0, so scanning starts after it. "..." has no
  // digit there and is not a float.
  size_t i = 1;
  if (!digitRun(s, &i)) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digitRun(s, &i)) return false;
  }
  if (i != s.size()) return false;
  // strtod does not know underscores, so they are removed once their places have been checked.
  std::string plain;
  for (char c : s) {
    if (c != '_') plain += c;
  }
  return finiteDecimal(plain);
}

// An integer in base 2, 8, 10 or 16 as a 0-prefixed literal reads it
// (underscores already removed), within 64 bits (signed, or unsigned
// without a sign).
bool integerLiteral(std::string_view s) {
  size_t i = 0;
  bool sign = false, neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    sign = true;
    neg = s[i] == '-';
    ++i;
  }
  if (i >= s.size()) return false;
  int base = 10;
  if (s[i] == '0' && i + 1 < s.size()) {
    // Setting bit 0x20 folds upper case to lower case, so 0X, 0O and 0B are accepted too.
    char p = s[i + 1] | 0x20;
    // A leading 0 without a letter means octal: "017" is an integer, while "08" fails on the digit
    // 8 and is then taken as a float by yamlStyleFloat. A lone "0" does not enter this branch and
    // is read in base 10.
    if (p == 'x') base = 16, i += 2;
    else if (p == 'o') base = 8, i += 2;
    else if (p == 'b') base = 2, i += 2;
    else base = 8, i += 1;
  }
  if (i >= s.size()) return false;
  unsigned __int128 v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d;
    if (isDigit(c)) d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    else return false;
    if (d >= base) return false;
    v = v * base + d;
    // Stopping as soon as the value passes 2^64 keeps the next multiplication, by 16 at most, well
    // within 128 bits.
    if (v > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  if (!sign) return v <= UINT64_MAX;
  // The negative range reaches one further than the positive: -9223372036854775808 fits,
  // +9223372036854775808 does not.
  if (neg) return v <= static_cast<unsigned __int128>(INT64_MAX) + 1;
  return v <= INT64_MAX;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? and finite.
bool yamlStyleFloat(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t start = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t d = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    // A dot needs a digit after it when none came before, so "+." is refused, while "1." is
    // accepted below.
    if (i == d) return false;
  } else {
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t d = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == d) return false;
  }
  return i == s.size() && finiteDecimal(s);
}

// [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)?
bool base60(std::string_view s) {
  // Matches YAML 1.1 base-60 numbers such as "1:30" or "190:20:30.5". Only the form is checked; no
  // value is computed.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size() || !isDigit(s[i])) return false;
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    size_t d = i;
    while (i < s.size() && isDigit(s[i]) && i - d < 2) ++i;
    if (i == d) return false;
    // A two-digit group must stay below 60: "1:59" matches, "1:75" does not. In "1:234" the group
    // ends after 23 and the left-over 4 makes the final length check fail.
    if (i - d == 2 && s[d] > '5') return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// --- The analysis a block emitter makes of a scalar before it picks a style.

bool isBreakAt(std::string_view s, size_t i) {
  // Besides CR and LF, YAML 1.1 breaks lines at U+0085 (C2 85), U+2028 (E2 80 A8) and U+2029 (E2
  // 80 A9). The index must be that of the lead byte.
  unsigned char c = s[i];
  if (c == '\r' || c == '\n') return true;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return true;
  return c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
          static_cast<unsigned char>(s[i + 2]) == 0xA9);
}

bool isBlankAt(std::string_view s, size_t i) { return s[i] == ' ' || s[i] == '\t'; }

// Reads the width off the lead byte alone, so i must stand at the start of a character. It does
// not check that the remaining bytes are there.
size_t widthAt(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  return 4;
}

// A style is allowed until something in the text rules it out. Double quotes need no flag, since
// with escapes they can hold any text.
struct Analysis {
  bool multiline = false;
  bool block_plain_allowed = true;
  bool single_quoted_allowed = true;
  bool block_allowed = true;
};

Analysis analyze(std::string_view s) {
  Analysis a;
  if (s.empty()) {
    a.block_allowed = false;
    return a;
  }
  bool block_indicators = false, line_breaks = false, special = false;
  bool leading_space = false, leading_break = false, trailing_space = false,
       trailing_break = false, break_space = false, space_break = false;
  bool previous_space = false, previous_break = false;
  // A line starting with "---" or "..." could be taken for a document marker.
  if (s.size() >= 3 && (s.substr(0, 3) == "---" || s.substr(0, 3) == "...")) {
    block_indicators = true;
  }
  bool preceded_by_whitespace = true;
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    w = widthAt(s, i);
    // The end of the text counts as whitespace, because a break or an indicator may be written
    // after it. So "a:" needs quotes, while "a:b" does not.
    bool followed_by_whitespace = i + w >= s.size() || isBlankAt(s, i + w);
    char c = s[i];
    if (i == 0) {
      switch (c) {
        case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*':
        case '!': case '|': case '>': case '\'': case '"': case '%': case '@': case '`':
          block_indicators = true;
          break;
        case '?': case ':': case '-':
          if (followed_by_whitespace) block_indicators = true;
          break;
        default:
          break;
      }
    } else if ((c == ':' && followed_by_whitespace) || (c == '#' && preceded_by_whitespace)) {
      // Inside a text, ":" matters only before whitespace and "#" only after it: "a #b" would lose
      // its end as a comment, "a#b" stays whole.
      block_indicators = true;
    }
    if (!IsPrintableAt(s, i)) special = true;
    if (c == ' ') {
      if (i == 0) leading_space = true;
      if (i + w == s.size()) trailing_space = true;
      // The order of the two matters below: a space after a break ("a\n b") still permits a
      // literal block, a space before a break ("a \nb") does not.
      if (previous_break) break_space = true;
      previous_space = true;
      previous_break = false;
    } else if (isBreakAt(s, i)) {
      line_breaks = true;
      if (i == 0) leading_break = true;
      if (i + w == s.size()) trailing_break = true;
      if (previous_space) space_break = true;
      previous_space = false;
      previous_break = true;
    } else {
      previous_space = false;
      previous_break = false;
    }
    preceded_by_whitespace = isBlankAt(s, i) || isBreakAt(s, i) || c == '\0';
  }
  a.multiline = line_breaks;
  // A plain scalar loses blanks and breaks at its ends when read back.
  if (leading_space || leading_break || trailing_space || trailing_break) {
    a.block_plain_allowed = false;
  }
  if (trailing_space) a.block_allowed = false;
  if (break_space) {
    a.block_plain_allowed = false;
    a.single_quoted_allowed = false;
  }
  // Escapes exist only in double quotes, so a character that is not printable rules out the other
  // three styles. A tab counts as such here.
  if (space_break || special) {
    a.block_plain_allowed = false;
    a.single_quoted_allowed = false;
    a.block_allowed = false;
  }
  if (line_breaks || block_indicators) a.block_plain_allowed = false;
  return a;
}

// --- Natural key order.

bool isLetterRune(char32_t r) {
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  // Outside ASCII, letters are approximated by excluding the blocks of
  // punctuation, symbols, private use and emoji.
  if (r < 0xC0) return r == 0xAA || r == 0xB5 || r == 0xBA;
  // The multiplication and division signs lie in the middle of the accented Latin letters.
  if (r == 0xD7 || r == 0xF7) return false;
  if (r >= 0x2000 && r <= 0x2BFF) return false;
  if (r >= 0x3000 && r <= 0x303F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFE30 && r <= 0xFE6F) return false;
  if (r >= 0xFF00 && r <= 0xFF20) return false;
  if (r >= 0x1F000) return false;
  return true;
}

bool isDigitRune(char32_t r) { return r >= '0' && r <= '9'; }

}  // namespace

// Judges the character from its bytes, reading 0 beyond the end. Tab, CR, the C1 controls,
// surrogates, the byte order mark, U+FFFE and U+FFFF are not printable. Neither is a four-byte
// character such as an emoji, so analyze sends texts holding one to double quotes.
bool IsPrintableAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  unsigned c = b(i);
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c == 0xC2 && b(i + 1) >= 0xA0) ||
         (c > 0xC2 && c < 0xED) || (c == 0xED && b(i + 1) < 0xA0) || c == 0xEE ||
         (c == 0xEF && !(b(i + 1) == 0xBB && b(i + 2) == 0xBF) &&
          !(b(i + 1) == 0xBF && (b(i + 2) == 0xBE || b(i + 2) == 0xBF)));
}

bool IsBreakAt(std::string_view s, size_t i) { return isBreakAt(s, i); }

// Runs from cheap tests to costly ones: the first character, fixed words, then time stamps and
// numbers. A form that is refused moves on to the next, so an integer beyond 64 bits still
// resolves as a float.
PlainKind ResolvePlain(std::string_view s) {
  if (s.empty()) return PlainKind::kNull;
  char c = s[0];
  // Only texts starting with one of these can be null, a boolean, a number
  // or a time stamp.
  if (std::string_view("~nNyYtTfFoO.+-0123456789").find(c) == std::string_view::npos) {
    return PlainKind::kText;
  }
  if (oneOf(s, {"~", "null", "Null", "NULL"})) return PlainKind::kNull;
  if (oneOf(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true", "True", "TRUE",
                "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"})) {
    return PlainKind::kBool;
  }
  if (oneOf(s, {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf",
                "-.Inf", "-.INF"})) {
    return PlainKind::kFloat;
  }
  if (c == '.') return dotFloat(s) ? PlainKind::kFloat : PlainKind::kText;
  // Words that merely share a first letter with a boolean or null, such as "none" or "offer", end
  // here as text.
  if (!isDigit(c) && c != '+' && c != '-') return PlainKind::kText;
  if (ParseYamlTimestamp(s, TimestampForms::kEmitterResolver)) return PlainKind::kTimestamp;
  std::string plain(s);
  // The integer and float checks expect no underscores: "1_000" is tested as "1000". base60 gets
  // the original text, since it accepts underscores itself.
  plain.erase(std::remove(plain.begin(), plain.end(), '_'), plain.end());
  if (integerLiteral(plain)) return PlainKind::kInt;
  if (yamlStyleFloat(plain)) return PlainKind::kFloat;
  if (base60(s)) return PlainKind::kFloat;
  return PlainKind::kText;
}

std::string_view KindTag(PlainKind kind) {
  switch (kind) {
    case PlainKind::kText: return "!!str";
    case PlainKind::kNull: return "!!null";
    case PlainKind::kBool: return "!!bool";
    case PlainKind::kInt: return "!!int";
    case PlainKind::kFloat: return "!!float";
    case PlainKind::kTimestamp: return "!!timestamp";
  }
  return "!!str";
}

bool FitsSimpleKey(std::string_view s) {
  // The limit counts bytes, not characters, so a key in a non-Latin script reaches it with fewer
  // characters.
  if (s.size() > 128) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (isBreakAt(s, i)) return false;
  }
  return true;
}

// Picks a preferred style and then only moves towards stricter ones, plain to single to double
// quotes, or literal to double quotes. The steps must keep this order, since each looks at the
// result of the one before. "a: b" resolves as text, is refused as plain because of its colon, and
// ends in single quotes.
ScalarStyle ChooseScalarStyle(std::string_view s, ScalarPlace place) {
  const bool simple_key = place == ScalarPlace::kSimpleKey;
  ScalarStyle style;
  if (s.find('\n') != std::string_view::npos) {
    style = ScalarStyle::kLiteral;
  } else if (ResolvePlain(s) == PlainKind::kText) {
    style = ScalarStyle::kPlain;
  } else {
    // A text that would read back as another kind, such as "true", "42" or the empty string, is
    // quoted so that it stays text.
    style = ScalarStyle::kDoubleQuoted;
  }
  Analysis a = analyze(s);
  // A simple key has to stay on one line, so its breaks must be written as escapes.
  if (simple_key && a.multiline) style = ScalarStyle::kDoubleQuoted;
  if (style == ScalarStyle::kPlain) {
    if (!a.block_plain_allowed || (s.empty() && simple_key)) style = ScalarStyle::kSingleQuoted;
  }
  if (style == ScalarStyle::kSingleQuoted && !a.single_quoted_allowed) {
    style = ScalarStyle::kDoubleQuoted;
  }
  // A final break alone does not rule out the literal style: "a\n" stays literal, while "a \nb"
  // goes to double quotes because of the space before the break.
  if (style == ScalarStyle::kLiteral && (!a.block_allowed || simple_key)) {
    style = ScalarStyle::kDoubleQuoted;
  }
  // U+2028 and U+2029 are line breaks to YAML 1.1 but ordinary characters to
  // YAML 1.2 readers, which would take the indentation written after them as
  // part of the text. Escaped (\L, \P) they read back the same everywhere.
  if (style != ScalarStyle::kDoubleQuoted &&
      (s.find("\xE2\x80\xA8") != std::string_view::npos ||
       s.find("\xE2\x80\xA9") != std::string_view::npos)) {
    style = ScalarStyle::kDoubleQuoted;
  }
  return style;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    util::DecodedRune d = util::DecodeRune(s, i);
    // A real U+FFFD in the text also decodes to kRuneError but is three bytes wide. Only width 1
    // marks a byte that could not be decoded.
    if (d.rune == util::kRuneError && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

bool NaturalKeyLess(std::string_view a, std::string_view b) {
  // Runes are compared in step: while they are equal, both texts have the
  // same byte offsets, and digits are single bytes, so digit runs are
  // scanned bytewise.
  auto digitAt = [](std::string_view s, size_t i) { return i < s.size() && isDigit(s[i]); };
  bool digits = false;
  size_t i = 0;
  while (i < a.size() && i < b.size()) {
    util::DecodedRune ra = util::DecodeRune(a, i), rb = util::DecodeRune(b, i);
    if (ra.rune == rb.rune && ra.width == rb.width) {
      // Remembers whether the common part ends in a digit, which decides below how a letter
      // compares with a non-letter.
      digits = isDigitRune(ra.rune);
      i += ra.width;
      continue;
    }
    bool al = isLetterRune(ra.rune), bl = isLetterRune(rb.rune);
    if (al && bl) return ra.rune < rb.rune;
    // After a digit the letter comes first, because the number has ended there: "a1b" sorts before
    // "a12". Elsewhere the non-letter comes first: "a1" before "ab".
    if (al || bl) return digits ? al : bl;
    // Both are non-letters: compare the digit runs that start here by value,
    // counting the digits before them when a run has leading zeros.
    int64_t an = 0, bn = 0;
    // A zero at the point of difference is a leading zero only if no other digit but zero stands
    // before it in the run. For "a100" and "a12" the shared 1 makes both counts start at 1, giving
    // 100 and 12, so "a12" comes first. Starting from 0 would compare 0 with 2 and reverse the
    // order.
    if (a[i] == '0' || b[i] == '0') {
      for (size_t j = i; j-- > 0 && isDigit(a[j]);) {
        if (a[j] != '0') {
          an = 1;
          bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = i;
    for (; digitAt(a, ai); ++ai) an = an * 10 + (a[ai] - '0');
    for (; digitAt(b, bi); ++bi) bn = bn * 10 + (b[bi] - '0');
    if (an != bn) return an < bn;
    // Equal values with different numbers of leading zeros: the shorter run comes first, so "a1"
    // sorts before "a01".
    if (ai != bi) return ai < bi;
    // Reached, for instance, when neither side has a digit here, as with two punctuation marks;
    // code point order then decides.
    return ra.rune < rb.rune;
  }
  // One is a prefix of the other: the shorter comes first.
  return a.size() < b.size();
}

}  // namespace ostcli::pipelinedoc
