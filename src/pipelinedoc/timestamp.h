#pragma once
// Time stamps of pipeline documents (`createTime`): an instant with the zone
// offset it was written in, its RFC 3339 text, and the YAML 1.1 time stamp
// forms a document may use.
//
// Thread rule: plain values and pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostcli::pipelinedoc {

struct Timestamp {
  int64_t seconds = 0;     // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;       // 0 to 999,999,999
  int32_t utc_offset = 0;  // seconds east of UTC of the zone; 0 is UTC

  bool operator==(const Timestamp&) const = default;
};

// RFC 3339 with as many fraction digits as needed (none for whole seconds,
// at most nine) and "Z" for a zero offset, else "+hh:mm" / "-hh:mm":
// "2024-03-05T14:07:09.25Z".
std::string FormatRFC3339(const Timestamp& t);

// Exactly the RFC 3339 form: "YYYY-MM-DDTHH:MM:SS", an optional fraction,
// then "Z" or "+hh:mm" / "-hh:mm". Out-of-range fields are refused.
std::optional<Timestamp> ParseRFC3339(std::string_view s);

// Which spellings count as a time stamp.
enum class TimestampForms {
  // What a YAML 1.1 reader takes from an unquoted scalar: a date alone, or a
  // date and a time separated by "T", "t" or blanks, an optional fraction and
  // an optional zone ("Z", "+h", "+hh", "+hh:mm", blanks allowed before it);
  // no zone means UTC.
  kYaml11,
  // The narrower set that the classic emitter's resolver treats as a time
  // stamp (and therefore quotes when it is a text): a date alone, or date
  // "T"/"t" time with a required zone "Z" or "+hh:mm", or date blank time
  // without a zone.
  kEmitterResolver,
};

std::optional<Timestamp> ParseYamlTimestamp(std::string_view s, TimestampForms forms);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int64_t* y, unsigned* m, unsigned* d);

}  // namespace ostcli::pipelinedoc
