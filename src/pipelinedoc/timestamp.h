#pragma once
// Time stamps of pipeline documents (`createTime`): the YAML 1.1 time stamp
// forms a document may use, read into an instant with the zone offset it
// was written in.
//
// Thread rule: plain values and pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/rfc3339.h"

namespace ostcli::pipelinedoc {

// RFC 3339 parsing and formatting (util::ParseRfc3339, FormatRfc3339) are
// shared with the readers and the local service.
using Timestamp = util::Rfc3339Time;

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

}  // namespace ostcli::pipelinedoc
