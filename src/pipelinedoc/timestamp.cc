/*
 * Parses a time stamp by moving a Scanner once over the text, left to right, with no backtracking.
 * ParseYamlTimestamp reads the date, separator, time, fraction and zone into a Fields value, with
 * the chosen TimestampForms deciding how strict each part is. toTimestamp then turns those local
 * fields into UTC seconds and keeps the offset beside them. A failed part ends the parse with no
 * value, as does text left over at the end.
 */
#include "pipelinedoc/timestamp.h"

namespace ostcli::pipelinedoc {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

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
    // The cursor stays after the digits read even on failure, so callers must give up rather than
    // try another form. The small max also keeps v from overflowing.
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
    // Digits after the ninth are consumed but dropped, so v stays within 32 bits: ".1234567891"
    // gives 123456789.
    if (n < 9) v = v * 10 + (sc->s[sc->i] - '0');
    ++n;
    ++sc->i;
  }
  if (n < min_digits) return false;
  // Scales to nanoseconds: ".25" has n = 2 and v = 25, and seven more zeros give 250000000.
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
  // Once a colon is read, two minute digits must follow, even where minutes are optional.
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
  std::optional<int64_t> utc = util::UnixSecondsFromCivil(f.year, f.month, f.day, f.hour, f.minute, f.second);
  if (!utc) return std::nullopt;
  Timestamp t;
  // The fields are local time, so the offset is subtracted: 16:07:09 at +02:00 (7200) becomes
  // 14:07:09 UTC.
  t.seconds = *utc - f.offset;
  t.nanos = f.nanos;
  t.utc_offset = f.offset;
  return t;
}

bool date(Scanner* sc, int min_digits, Fields* f) {
  return sc->number(4, 4, &f->year) && sc->eat('-') && sc->number(min_digits, 2, &f->month) &&
         sc->eat('-') && sc->number(min_digits, 2, &f->day);
}

}  // namespace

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
    // Text that ends here has no zone and keeps offset 0. A zone such as "+0530" reads only "+05",
    // and the leftover "30" fails the final check.
    if (!sc.done() && !sc.eat('Z') && !zoneHHMM(&sc, 1, false, &f.offset)) return std::nullopt;
  } else if (t_separator) {
    // After a blank separator no zone is read at all, so a zone there is left over and refuses the
    // text.
    if (!sc.eat('Z') && !zoneHHMM(&sc, 2, true, &f.offset)) return std::nullopt;
  }
  if (!sc.done()) return std::nullopt;
  return toTimestamp(f);
}

}  // namespace ostcli::pipelinedoc
