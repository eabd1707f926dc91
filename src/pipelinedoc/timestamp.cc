#include "pipelinedoc/timestamp.h"

#include <cstdio>

namespace ostcli::pipelinedoc {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text being parsed.
struct Scanner {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  // Reads between min and max digits.
  bool number(int min, int max, int* out) {
    int n = 0, v = 0;
    while (n < max && isDigit(peek())) {
      v = v * 10 + (s[i++] - '0');
      ++n;
    }
    *out = v;
    return n >= min;
  }
  bool blanks() {
    size_t start = i;
    while (peek() == ' ' || peek() == '\t') ++i;
    return i > start;
  }
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int32_t offset = 0;
};

// Reads ".digits" (at least min_digits of them); up to nine digits count.
bool fraction(Scanner* sc, int min_digits, int32_t* nanos) {
  if (sc->peek() != '.') return true;
  ++sc->i;
  int n = 0;
  int32_t v = 0;
  while (isDigit(sc->peek())) {
    if (n < 9) v = v * 10 + (sc->s[sc->i] - '0');
    ++n;
    ++sc->i;
  }
  if (n < min_digits) return false;
  for (int k = n; k < 9; ++k) v *= 10;
  *nanos = v;
  return true;
}

bool zoneHHMM(Scanner* sc, int min_hour_digits, bool minutes_required, int32_t* offset) {
  char sign = sc->peek();
  if (sign != '+' && sign != '-') return false;
  ++sc->i;
  int h = 0, m = 0;
  if (!sc->number(min_hour_digits, 2, &h)) return false;
  if (sc->eat(':')) {
    if (!sc->number(2, 2, &m)) return false;
  } else if (minutes_required) {
    return false;
  }
  if (h > 23 || m > 59) return false;
  *offset = (h * 3600 + m * 60) * (sign == '-' ? -1 : 1);
  return true;
}

std::optional<Timestamp> toTimestamp(const Fields& f) {
  if (f.month < 1 || f.month > 12) return std::nullopt;
  if (f.day < 1 || static_cast<unsigned>(f.day) > daysInMonth(f.year, f.month)) return std::nullopt;
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  Timestamp t;
  t.seconds = DaysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 +
              f.second - f.offset;
  t.nanos = f.nanos;
  t.utc_offset = f.offset;
  return t;
}

bool date(Scanner* sc, int min_digits, Fields* f) {
  return sc->number(4, 4, &f->year) && sc->eat('-') && sc->number(min_digits, 2, &f->month) &&
         sc->eat('-') && sc->number(min_digits, 2, &f->day);
}

}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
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

std::string FormatRFC3339(const Timestamp& t) {
  int64_t local = t.seconds + t.utc_offset;
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(y), m, d, static_cast<int>(secs / 3600),
                        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, n);
  if (t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nanos);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (t.utc_offset == 0) {
    out += 'Z';
  } else {
    int off = t.utc_offset < 0 ? -t.utc_offset : t.utc_offset;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.utc_offset < 0 ? '-' : '+', off / 3600,
                  off / 60 % 60);
    out += buf;
  }
  return out;
}

std::optional<Timestamp> ParseRFC3339(std::string_view s) {
  Scanner sc{s};
  Fields f;
  if (!date(&sc, 2, &f) || !sc.eat('T') || !sc.number(2, 2, &f.hour) || !sc.eat(':') ||
      !sc.number(2, 2, &f.minute) || !sc.eat(':') || !sc.number(2, 2, &f.second) ||
      !fraction(&sc, 1, &f.nanos)) {
    return std::nullopt;
  }
  if (!sc.eat('Z') && !zoneHHMM(&sc, 2, true, &f.offset)) return std::nullopt;
  if (!sc.done()) return std::nullopt;
  return toTimestamp(f);
}

std::optional<Timestamp> ParseYamlTimestamp(std::string_view s, TimestampForms forms) {
  const bool yaml = forms == TimestampForms::kYaml11;
  Scanner sc{s};
  Fields f;
  if (!date(&sc, yaml ? 1 : 1, &f)) return std::nullopt;
  if (sc.done()) return toTimestamp(f);
  bool t_separator = sc.eat('T') || sc.eat('t');
  if (!t_separator) {
    if (yaml) {
      if (!sc.blanks()) return std::nullopt;
    } else if (!sc.eat(' ')) {
      return std::nullopt;
    }
  }
  const int min_ms = yaml ? 2 : 1;
  if (!sc.number(1, 2, &f.hour) || !sc.eat(':') || !sc.number(min_ms, 2, &f.minute) ||
      !sc.eat(':') || !sc.number(min_ms, 2, &f.second) || !fraction(&sc, yaml ? 0 : 1, &f.nanos)) {
    return std::nullopt;
  }
  if (yaml) {
    sc.blanks();
    if (!sc.done() && !sc.eat('Z') && !zoneHHMM(&sc, 1, false, &f.offset)) return std::nullopt;
  } else if (t_separator) {
    if (!sc.eat('Z') && !zoneHHMM(&sc, 2, true, &f.offset)) return std::nullopt;
  }
  if (!sc.done()) return std::nullopt;
  return toTimestamp(f);
}

}  // namespace ostcli::pipelinedoc
