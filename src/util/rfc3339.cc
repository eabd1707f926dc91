#include "util/rfc3339.h"

#include "absl/time/civil_time.h"
#include "absl/time/time.h"

namespace ostcli::util {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int twoDigits(std::string_view s, size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); }

// The fixed layout Abseil's parser is more lenient about (it takes one-digit
// fields, blanks around the text, "+hhmm" and second 60). Returns the
// offset in seconds, or nullopt when s does not have the layout.
std::optional<int32_t> checkLayout(std::string_view s, Rfc3339Letters letters) {
  static constexpr std::string_view kLayout = "dddd-dd-ddTdd:dd:dd";
  if (s.size() < kLayout.size() + 1) return std::nullopt;
  const bool any_case = letters == Rfc3339Letters::kEitherCase;
  for (size_t i = 0; i < kLayout.size(); ++i) {
    char want = kLayout[i];
    char c = s[i];
    if (want == 'd' ? !isDigit(c) : want == 'T' ? !(c == 'T' || (any_case && c == 't')) : c != want) {
      return std::nullopt;
    }
  }
  if (twoDigits(s, 17) > 59) return std::nullopt;
  size_t i = kLayout.size();
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return std::nullopt;
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z" || (any_case && zone == "z")) return 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !isDigit(zone[1]) || !isDigit(zone[2]) ||
      zone[3] != ':' || !isDigit(zone[4]) || !isDigit(zone[5])) {
    return std::nullopt;
  }
  int h = twoDigits(zone, 1), m = twoDigits(zone, 4);
  if (h > 23 || m > 59) return std::nullopt;
  return (h * 3600 + m * 60) * (zone[0] == '-' ? -1 : 1);
}

}  // namespace

std::optional<Rfc3339Time> ParseRfc3339(std::string_view s, Rfc3339Letters letters) {
  std::optional<int32_t> offset = checkLayout(s, letters);
  if (!offset) return std::nullopt;
  absl::Time t;
  std::string err;
  // (Debian's abseil has its own string_view.)
  if (!absl::ParseTime(absl::RFC3339_full, absl::string_view(s.data(), s.size()), &t, &err)) {
    return std::nullopt;  // a field out of range
  }
  Rfc3339Time out;
  out.seconds = absl::ToUnixSeconds(t);  // rounds down, so the rest is a positive fraction
  out.nanos = static_cast<int32_t>(absl::ToInt64Nanoseconds(t - absl::FromUnixSeconds(out.seconds)));
  out.utc_offset = *offset;
  return out;
}

std::string FormatRfc3339(const Rfc3339Time& t) {
  const absl::TimeZone zone = absl::FixedTimeZone(t.utc_offset);
  const absl::Time at = absl::FromUnixSeconds(t.seconds) + absl::Nanoseconds(t.nanos);
  // Abseil writes a zero offset as "+00:00" and pads no year: both by hand.
  std::string out = absl::FormatTime("%E4Y-%m-%dT%H:%M:%E*S", at, zone);
  out += t.utc_offset == 0 ? "Z" : absl::FormatTime("%Ez", at, zone);
  return out;
}

std::optional<int64_t> UnixSecondsFromCivil(int64_t year, int month, int day, int hour, int minute, int second) {
  const absl::CivilSecond cs(year, month, day, hour, minute, second);
  // CivilSecond normalises (February 30 becomes March 1): a field that
  // changed was out of range.
  if (cs.year() != year || cs.month() != month || cs.day() != day || cs.hour() != hour || cs.minute() != minute ||
      cs.second() != second) {
    return std::nullopt;
  }
  return cs - absl::CivilSecond(1970);
}

}  // namespace ostcli::util
