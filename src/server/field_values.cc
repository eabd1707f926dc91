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
  return parseEpochSeconds(s);
}

std::string FormatRfc3339(Instant t) { return util::FormatRfc3339({t.seconds, t.nanos, 0}); }

}  // namespace ostcli::server
