#pragma once
// What import makes of a row read from a data file: the record it stores and
// the key it stores it under.
//
// Thread rule: pure functions.

#include <optional>
#include <string>
#include <vector>

#include "client/record.h"
#include "client/value.h"
#include "client/value_view.h"
#include "readers/row.h"
#include "util/result.h"

namespace ostcli::commands::record {

// The row's values as local values, moved out of the row (left empty):
// text stays text, number text stays number text, booleans, lists and nested
// objects keep their kind, null becomes the absent value (which the service
// conversion refuses, so such a row fails rather than storing a guess).
client::Record RecordFromRow(readers::Row&& row);

// A view of a row's value, converted as RecordFromRow converts it: text,
// number text, boolean and lists keep their kind, a nested object is a map
// and null the absent value. The view reads the row's own storage.
client::ValueView ViewOf(const readers::Value& v);

// The key from the first of unique_fields (in the order given) that the
// record holds, whatever its value; "record does not contain a field that is
// a unique identifier" when it holds none.
Result<client::Key> KeyFromRecord(const std::vector<std::string>& unique_fields, const client::Record& record);

}  // namespace ostcli::commands::record
