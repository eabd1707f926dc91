#pragma once
// Local values from JSON given on the command line (`record mutate -data`,
// `pipeline replace -record`): numbers keep the text they were written
// with, so that a 20-digit id or a price of 10.50 reaches the service as
// written, never rounded through a double.
//
// Thread rule: pure functions.

#include <string_view>

#include "client/value.h"
#include "util/json_decode.h"
#include "util/result.h"

namespace ostcli::client {

// null: the absent value; true/false: Bool; a number: NumberText with its
// literal; a string: Text; an array: List of the elements; an object: Map
// of the members (a later member of the same name wins).
LocalValue LocalValueFromJson(util::JsonValue&& v);

// The members of a JSON object as a record (null: an empty record; a later
// member of the same name wins). Any other kind fails with
// "json: cannot unmarshal <kind> into Go value of type <type_name>".
Result<Record> RecordFromJson(util::JsonValue&& v, std::string_view type_name);

}  // namespace ostcli::client
