#include "detect/text_rules.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/go_number.h"

namespace ostcli::detect {
namespace {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equalFoldAscii(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower_b[i]) return false;
  }
  return true;
}

// Converts the text with the C library, which rounds correctly to the
// requested width, and reports whether the result overflowed. Only reached
// for hexadecimal texts and decimal texts near a width's largest value.
FloatWidth slowFloatWidth(std::string_view s) {
  std::string buf;
  buf.reserve(s.size());
  for (char c : s) {
    if (c != '_') buf.push_back(c);
  }
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  errno = 0;
  char* end = nullptr;
  double d = strtod_l(buf.c_str(), &end, c_locale);
  if (end != buf.c_str() + buf.size()) return FloatWidth::kNone;
  if (errno == ERANGE && std::isinf(d)) return FloatWidth::kNone;
  errno = 0;
  float f = strtof_l(buf.c_str(), &end, c_locale);
  if (errno == ERANGE && std::isinf(f)) return FloatWidth::k64;
  return FloatWidth::k32;
}

}  // namespace

bool IsIntegerText(std::string_view s) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  size_t i = 0;
  while (i < s.size() && s[i] == '0') ++i;
  size_t first = i;
  for (; i < s.size(); ++i) {
    if (!isDigit(s[i])) return false;
  }
  std::string_view digits = s.substr(first);
  if (digits.size() < 19) return true;
  if (digits.size() > 19) return false;
  return digits <= (neg ? std::string_view("9223372036854775808")
                        : std::string_view("9223372036854775807"));
}

FloatWidth FloatTextWidth(std::string_view s) {
  if (s.empty()) return FloatWidth::kNone;
  size_t i = 0;
  bool signed_text = false;
  if (s[0] == '+' || s[0] == '-') {
    signed_text = true;
    i = 1;
    if (s.size() == 1) return FloatWidth::kNone;
  }
  char c0 = lower(s[i]);
  if (c0 == 'i' || c0 == 'n') {
    std::string_view word = s.substr(i);
    if (equalFoldAscii(word, "inf") || equalFoldAscii(word, "infinity")) return FloatWidth::k32;
    if (!signed_text && equalFoldAscii(word, "nan")) return FloatWidth::k32;
    return FloatWidth::kNone;
  }

  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false;
  bool saw_dot = false;
  bool saw_digits = false;
  // Decimal magnitude: the value lies below 10^(top+1), where top is the
  // power of ten of the first non-zero digit.
  int64_t int_digits = 0;     // significant digits before the point
  int64_t lead_zeros = 0;     // zeros after the point before the first non-zero
  bool nonzero = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      continue;
    }
    if (hex ? isHexDigit(c) : isDigit(c)) {
      saw_digits = true;
      if (c != '0') nonzero = true;
      if (!saw_dot) {
        if (nonzero) ++int_digits;
      } else if (!nonzero) {
        ++lead_zeros;
      }
      continue;
    }
    break;
  }
  if (!saw_digits) return FloatWidth::kNone;

  int64_t exp = 0;
  if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i >= s.size()) return FloatWidth::kNone;
    int64_t esign = 1;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
    }
    if (i >= s.size() || !isDigit(s[i])) return FloatWidth::kNone;
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      if (exp < 1000000) exp = exp * 10 + (s[i] - '0');
    }
    exp *= esign;
  } else if (hex) {
    return FloatWidth::kNone;  // a hexadecimal mantissa needs its exponent
  }
  if (i != s.size()) return FloatWidth::kNone;
  if (underscores && !util::UnderscoreOK(s)) return FloatWidth::kNone;

  if (hex) return slowFloatWidth(s);
  if (!nonzero) return FloatWidth::k32;
  int64_t top = (int_digits > 0 ? int_digits - 1 : -(lead_zeros + 1)) + exp;
  // The largest 32-bit float is about 3.4e38, the largest 64-bit about
  // 1.8e308: only a value whose top digit sits at 10^38 or 10^308 needs
  // exact rounding to tell.
  if (top < 38) return FloatWidth::k32;
  if (top == 38 || top == 308) return slowFloatWidth(s);
  if (top < 308) return FloatWidth::k64;
  return FloatWidth::kNone;
}

bool IsBooleanText(std::string_view s) {
  switch (s.size()) {
    case 1:
      return s[0] == '1' || s[0] == '0' || s[0] == 't' || s[0] == 'T' || s[0] == 'f' ||
             s[0] == 'F';
    case 4:
      return s == "true" || s == "TRUE" || s == "True";
    case 5:
      return s == "false" || s == "FALSE" || s == "False";
    default:
      return false;
  }
}

namespace {

// Timestamp layouts as element codes: W weekday, L long weekday, M month
// name, _ day with optional leading space (one or two digits), D two-digit
// day, N two-digit month, Y four-digit year, y two-digit year, h hour (one or
// two digits), m minute, s second (with optional fraction), Z zone
// abbreviation, z numeric offset +hhmm, I "Z" or +hh:mm, ' ' a run of
// spaces; any other character stands for itself.
constexpr std::string_view kAnsic = "W M _ h:m:s Y";
constexpr std::string_view kUnixDate = "W M _ h:m:s Z Y";
constexpr std::string_view kRfc822 = "D M y h:m Z";
constexpr std::string_view kRfc822Z = "D M y h:m z";
constexpr std::string_view kRfc850 = "L, D-M-y h:m:s Z";
constexpr std::string_view kRfc1123 = "W, D M Y h:m:s Z";
constexpr std::string_view kRfc1123Z = "W, D M Y h:m:s z";
constexpr std::string_view kRfc3339 = "Y-N-DTh:m:sI";
constexpr std::string_view kIsoDate = "Y-N-D";
constexpr std::string_view kIsoDateTime = "Y-N-D h:m:s";
constexpr std::string_view kIsoDateTimeZone = "Y-N-D h:m:s z";
constexpr std::string_view kSlashDate = "Y/N/D";
constexpr std::string_view kSlashDateTime = "Y/N/D h:m:s";
constexpr std::string_view kSlashDateTimeZone = "Y/N/D h:m:s z";

constexpr std::string_view kShortDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
constexpr std::string_view kLongDays[] = {"sunday",   "monday", "tuesday", "wednesday",
                                          "thursday", "friday", "saturday"};
constexpr std::string_view kShortMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                             "jul", "aug", "sep", "oct", "nov", "dec"};

// The index of the first name that prefixes v (letter case ignored), or -1;
// on success v loses the name.
template <size_t N>
int lookupName(const std::string_view (&names)[N], std::string_view* v) {
  for (size_t k = 0; k < N; ++k) {
    std::string_view n = names[k];
    if (v->size() >= n.size() && equalFoldAscii(v->substr(0, n.size()), n)) {
      v->remove_prefix(n.size());
      return static_cast<int>(k);
    }
  }
  return -1;
}

// One or two digits (fixed: exactly two).
bool getNum(std::string_view* v, bool fixed, int* out) {
  if (v->empty() || !isDigit((*v)[0])) return false;
  if (v->size() < 2 || !isDigit((*v)[1])) {
    if (fixed) return false;
    *out = (*v)[0] - '0';
    v->remove_prefix(1);
    return true;
  }
  *out = ((*v)[0] - '0') * 10 + ((*v)[1] - '0');
  v->remove_prefix(2);
  return true;
}

// A sign and a whole number of hours up to 23; the length consumed, 0 if
// none.
size_t signedOffsetLen(std::string_view v) {
  if (v.empty() || (v[0] != '+' && v[0] != '-')) return 0;
  size_t i = 1;
  uint64_t x = 0;
  for (; i < v.size() && isDigit(v[i]); ++i) {
    if (x > (UINT64_MAX - 9) / 10) return 0;  // overflow
    x = x * 10 + static_cast<uint64_t>(v[i] - '0');
  }
  if (i == 1 || x > 23) return 0;
  return i;
}

// Length of a zone abbreviation at the start of v, or 0. The names are not
// looked up in any zone table.
size_t zoneLen(std::string_view v) {
  if (v.size() >= 3 && v.substr(0, 3) == "UTC") return 3;
  if (v.size() < 3) return 0;
  if (v.size() >= 4 && (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST")) return 4;
  if (v.substr(0, 3) == "GMT") return 3 + signedOffsetLen(v.substr(3));
  if (v[0] == '+' || v[0] == '-') return signedOffsetLen(v);
  size_t upper = 0;
  while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return (v[3] == 'T' || v.substr(0, 4) == "WITA") ? 4 : 0;
    case 5:
      return v[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

bool isLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

bool parseLayout(std::string_view layout, std::string_view v) {
  int year = 0, month = 0, day = 0, n = 0;
  for (char op : layout) {
    switch (op) {
      case ' ':
        if (!v.empty() && v[0] != ' ') return false;
        while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
        break;
      case 'W':
        if (lookupName(kShortDays, &v) < 0) return false;
        break;
      case 'L':
        if (lookupName(kLongDays, &v) < 0) return false;
        break;
      case 'M':
        month = lookupName(kShortMonths, &v) + 1;
        if (month == 0) return false;
        break;
      case '_':
        if (!v.empty() && v[0] == ' ') v.remove_prefix(1);
        if (!getNum(&v, false, &day)) return false;
        break;
      case 'D':
        if (!getNum(&v, true, &day)) return false;
        break;
      case 'N':
        if (!getNum(&v, true, &month) || month < 1 || month > 12) return false;
        break;
      case 'Y':
        if (v.size() < 4 || !isDigit(v[0]) || !isDigit(v[1]) || !isDigit(v[2]) || !isDigit(v[3]))
          return false;
        year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
        v.remove_prefix(4);
        break;
      case 'y':
        if (!getNum(&v, true, &year)) return false;
        year += year >= 69 ? 1900 : 2000;
        break;
      case 'h':
        if (!getNum(&v, false, &n) || n > 23) return false;
        break;
      case 'm':
        if (!getNum(&v, true, &n) || n > 59) return false;
        break;
      case 's':
        if (!getNum(&v, true, &n) || n > 59) return false;
        // A fraction of a second may follow even though no layout shows it.
        if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigit(v[1])) {
          size_t k = 2;
          while (k < v.size() && isDigit(v[k])) ++k;
          v.remove_prefix(k);
        }
        break;
      case 'Z': {
        size_t len = zoneLen(v);
        if (len == 0) return false;
        v.remove_prefix(len);
        break;
      }
      case 'z':
        if (v.size() < 5 || (v[0] != '+' && v[0] != '-') || !isDigit(v[1]) || !isDigit(v[2]) ||
            !isDigit(v[3]) || !isDigit(v[4]))
          return false;
        v.remove_prefix(5);
        break;
      case 'I':
        if (!v.empty() && v[0] == 'Z') {
          v.remove_prefix(1);
          break;
        }
        if (v.size() < 6 || (v[0] != '+' && v[0] != '-') || !isDigit(v[1]) || !isDigit(v[2]) ||
            v[3] != ':' || !isDigit(v[4]) || !isDigit(v[5]))
          return false;
        v.remove_prefix(6);
        break;
      default:
        if (v.empty() || v[0] != op) return false;
        v.remove_prefix(1);
        break;
    }
  }
  if (!v.empty()) return false;
  return day >= 1 && day <= daysIn(month, year);
}

}  // namespace

bool IsTimestampText(std::string_view s) {
  // The first characters rule out most layouts: numeric forms start with a
  // digit and show their separator at the fifth place, named forms start
  // with a weekday.
  if (s.size() < 10) return false;  // "2020-03-05" is the shortest form
  char c = s[0];
  if (isDigit(c)) {
    // The ISO and slashed forms have a fixed-width date: the eleventh
    // character (or its absence) tells which of them may follow.
    if (s[4] == '-') {
      if (s.size() == 10) return parseLayout(kIsoDate, s);
      if (s[10] == 'T') return parseLayout(kRfc3339, s);
      if (s[10] == ' ') return parseLayout(kIsoDateTime, s) || parseLayout(kIsoDateTimeZone, s);
      return false;
    }
    if (s[4] == '/') {
      if (s.size() == 10) return parseLayout(kSlashDate, s);
      if (s[10] == ' ') return parseLayout(kSlashDateTime, s) || parseLayout(kSlashDateTimeZone, s);
      return false;
    }
    return parseLayout(kRfc822, s) || parseLayout(kRfc822Z, s);
  }
  // Every named form starts with a weekday (the long names begin with the
  // short ones): other words are turned away before any layout is tried.
  std::string_view day = s;
  if (lookupName(kShortDays, &day) < 0) return false;
  if (s[3] == ',') return parseLayout(kRfc1123, s) || parseLayout(kRfc1123Z, s);
  if (s[3] == ' ') return parseLayout(kAnsic, s) || parseLayout(kUnixDate, s);
  return parseLayout(kRfc850, s);
}

bool IsRfc3339Text(std::string_view s) {
  if (s.size() < 10 || !isDigit(s[0])) return false;
  return parseLayout(kRfc3339, s);
}

}  // namespace ostcli::detect
