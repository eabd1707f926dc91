#include "server/field_values.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "absl/strings/str_format.h"

namespace ostcli::server {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysIn(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n digits at s[*i].
bool digits(std::string_view s, size_t* i, int n, int* out) {
  if (*i + n > s.size()) return false;
  int v = 0;
  for (int k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (!isDigit(c)) return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

bool expect(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  ++*i;
  return true;
}

std::optional<Instant> parseRfc3339(std::string_view s) {
  size_t i = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!digits(s, &i, 4, &y) || !expect(s, &i, '-') || !digits(s, &i, 2, &mo) || !expect(s, &i, '-') ||
      !digits(s, &i, 2, &d)) {
    return std::nullopt;
  }
  if (i >= s.size() || (s[i] != 'T' && s[i] != 't')) return std::nullopt;
  ++i;
  if (!digits(s, &i, 2, &h) || !expect(s, &i, ':') || !digits(s, &i, 2, &mi) || !expect(s, &i, ':') ||
      !digits(s, &i, 2, &sec)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > daysIn(y, mo) || h > 23 || mi > 59 ||
      sec > 59) {
    return std::nullopt;
  }
  int32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && isDigit(s[i])) {
      nanos += static_cast<int32_t>((s[i] - '0') * scale);
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(s, &i, 2, &oh) || !expect(s, &i, ':') || !digits(s, &i, 2, &om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return Instant{days * 86400 + h * 3600 + mi * 60 + sec - offset, nanos};
}

std::optional<Instant> parseEpochSeconds(std::string_view s) {
  if (IsIntegerText(s)) {
    int64_t v = 0;
    size_t start = s[0] == '+' ? 1 : 0;
    std::from_chars(s.data() + start, s.data() + s.size(), v);
    return Instant{v, 0};
  }
  // A decimal with a fraction ("1700000000.25"): digits, one point, digits.
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  size_t point = s.find('.');
  if (point == std::string_view::npos || point == i || point + 1 == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    if (k != point && !isDigit(s[k])) return std::nullopt;
  }
  double v = std::strtod(std::string(s).c_str(), nullptr);
  if (!std::isfinite(v) || std::fabs(v) > 1e17) return std::nullopt;
  double whole = std::floor(v);
  return Instant{static_cast<int64_t>(whole), static_cast<int32_t>(std::llround((v - whole) * 1e9) % 1000000000)};
}

}  // namespace

bool IsIntegerText(std::string_view s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k) {
    if (!isDigit(s[k])) return false;
  }
  // Range: from_chars refuses a leading "+", so skip it.
  int64_t v;
  size_t start = s[0] == '+' ? 1 : 0;
  auto [p, ec] = std::from_chars(s.data() + start, s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

bool IsFloatText(std::string_view s, int bits) {
  if (s.empty() || s.size() > 512) return false;
  std::string text(s);
  // strtod also skips leading blanks; the whole text must be the number.
  if (text[0] == ' ' || text[0] == '\t' || text[0] == '\n') return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  if (std::isinf(v)) {
    // Only the words inf/infinity are infinite on purpose; an overflow is
    // not a value of the field.
    return errno != ERANGE;
  }
  if (bits == 32 && std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return false;
  return true;
}

std::optional<bool> ParseBooleanText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<Instant> ParseTimestampText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (auto t = parseRfc3339(s)) return t;
  return parseEpochSeconds(s);
}

std::string FormatRfc3339(Instant t) {
  int64_t days = t.seconds / 86400;
  int64_t rem = t.seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  civilFromDays(days, &y, &m, &d);
  std::string out = absl::StrFormat("%04d-%02d-%02dT%02d:%02d:%02d", y, m, d, rem / 3600, rem / 60 % 60, rem % 60);
  if (t.nanos != 0) {
    std::string frac = absl::StrFormat(".%09d", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace ostcli::server
