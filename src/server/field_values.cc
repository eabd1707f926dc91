#include "server/field_values.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/rfc3339.h"

namespace ostcli::server {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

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

// Reads exactly n digits from the front of *v.
bool takeDigits(std::string_view* v, size_t n, int* out) {
  if (v->size() < n) return false;
  int x = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = (*v)[i];
    if (c < '0' || c > '9') return false;
    x = x * 10 + (c - '0');
  }
  *out = x;
  v->remove_prefix(n);
  return true;
}

// One or more blanks, as the client's detection reads a space of a layout.
bool takeBlanks(std::string_view* v) {
  size_t n = 0;
  while (n < v->size() && (*v)[n] == ' ') ++n;
  v->remove_prefix(n);
  return n > 0;
}

// The date forms the client's schema detection calls timestamps, besides
// RFC 3339: "2006-01-02", "2006-01-02 15:04:05", "2006-01-02 15:04:05 -0700"
// and the same with slashes. Without an offset the time is UTC. The
// standard record pipeline converts such fields, so they must convert here.
std::optional<Instant> parseDateForms(std::string_view v) {
  int year, month, day, hour = 0, minute = 0, second = 0, offset = 0;
  if (!takeDigits(&v, 4, &year) || v.empty() || (v[0] != '-' && v[0] != '/')) return std::nullopt;
  const char sep = v[0];
  v.remove_prefix(1);
  if (!takeDigits(&v, 2, &month) || v.empty() || v[0] != sep) return std::nullopt;
  v.remove_prefix(1);
  if (!takeDigits(&v, 2, &day)) return std::nullopt;
  if (!v.empty()) {
    if (!takeBlanks(&v)) return std::nullopt;
    // The hour has one or two digits.
    if (!takeDigits(&v, 2, &hour) && !takeDigits(&v, 1, &hour)) return std::nullopt;
    if (v.empty() || v[0] != ':') return std::nullopt;
    v.remove_prefix(1);
    if (!takeDigits(&v, 2, &minute) || v.empty() || v[0] != ':') return std::nullopt;
    v.remove_prefix(1);
    if (!takeDigits(&v, 2, &second)) return std::nullopt;
    if (!v.empty()) {
      if (!takeBlanks(&v) || v.empty() || (v[0] != '+' && v[0] != '-')) return std::nullopt;
      const int sign = v[0] == '-' ? -1 : 1;
      v.remove_prefix(1);
      int oh, om;
      if (!takeDigits(&v, 2, &oh) || !takeDigits(&v, 2, &om) || !v.empty()) return std::nullopt;
      if (oh > 23 || om > 59) return std::nullopt;
      offset = sign * (oh * 3600 + om * 60);
    }
  }
  std::optional<int64_t> secs = util::UnixSecondsFromCivil(year, month, day, hour, minute, second);
  if (!secs) return std::nullopt;
  return Instant{*secs - offset, 0};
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
  if (auto t = util::ParseRfc3339(s, util::Rfc3339Letters::kEitherCase)) return Instant{t->seconds, t->nanos};
  if (auto t = parseDateForms(s)) return t;
  return parseEpochSeconds(s);
}

std::string FormatRfc3339(Instant t) { return util::FormatRfc3339({t.seconds, t.nanos, 0}); }

}  // namespace ostcli::server
