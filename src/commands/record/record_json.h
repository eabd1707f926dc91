#pragma once
// Records as JSON, as `record get` (indented by two spaces) and `record
// export` (compact, one line) write them: members in byte order of their
// names, <, > and & escaped, texts as strings, lists of texts as arrays,
// bytes as standard base64 with padding.
//
// Thread rule: pure functions.

#include <string>

#include "client/record_view.h"
#include "client/value.h"
#include "util/result.h"

namespace ostcli::commands::record {

enum class JsonLayout { kCompact, kIndented };

// Appends the record's JSON text to *out (no line end). Fails only for a
// value JSON cannot hold (a float NaN or infinity), which records read from
// the service never have.
Status AppendRecordJson(std::string* out, const client::Record& record, JsonLayout layout);

// The compact JSON of a record read as a view: the same text
// AppendRecordJson writes for the record, built without copying a value.
void AppendRecordViewJson(std::string* out, const client::RecordView& record);

}  // namespace ostcli::commands::record
