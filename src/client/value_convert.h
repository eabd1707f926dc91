#pragma once
// Conversion between local values and the protocol: field values
// (ostrel.engine.v2.Value) and pipeline variables (google.protobuf.Struct of
// strings). Every number, boolean and time becomes text on the way out (see
// ScalarText in client/value.h); on the way in every value is text, a list
// of texts or bytes.
//
// Thread rule: pure functions.

#include <map>
#include <string>
#include <string_view>

#include "client/value.h"
#include "google/protobuf/map.h"
#include "google/protobuf/struct.pb.h"
#include "ostrel/engine/v2/record.pb.h"
#include "util/result.h"

namespace ostcli::client {

// Pipeline input and output variables.
using StringMap = std::map<std::string, std::string>;

namespace protoutil {

using ProtoValue = ::ostrel::engine::v2::Value;
using ProtoValueMap = ::google::protobuf::Map<std::string, ProtoValue>;

// single -> text, repeated -> list of texts, single_bytes -> bytes. A null
// value fails with "unexpected type: *enginev2.Value_Null"; an empty value,
// or none (nullptr), with "unexpected type: <nil>".
Result<LocalValue> FromProto(const ProtoValue* value);

// For key values: texts, bytes, booleans and numbers only. Anything else
// (number texts, lists, the absent value ...) fails with
// "expected single value, got %T". A text that is not valid UTF-8 fails with
// "invalid UTF-8 in field %q" naming field, or "invalid UTF-8 in text"
// without one.
Result<ProtoValue> Single(const LocalValue& value, std::string_view field = {});

// For record, mutation and filter values: scalars and number texts as
// single text, bytes as single_bytes, lists of texts, whole numbers or
// floats as repeated (floats at the list's precision), lists of values as
// repeated of each element's text. Fails with "unsupported value: %T" for
// the absent value, maps, lists of booleans and list elements that have no
// text form (absent, lists, maps, bytes). Never produces null. Texts must
// be valid UTF-8, as for Single.
Result<ProtoValue> Value(const LocalValue& value, std::string_view field = {});

// Value for every entry, naming the entry in a UTF-8 error, and "invalid
// UTF-8 in field name %q" for a name that is not; the first failure (in
// name order) is returned.
Result<ProtoValueMap> Values(const Record& record);

// Every member must be a string value; any other kind fails with
// "non-string value (%T)", e.g. "non-string value (*structpb.Value_NumberValue)".
// nullptr gives an empty map.
Result<StringMap> Map(const ::google::protobuf::Struct* s);

// One string value per entry.
::google::protobuf::Struct Struct(const StringMap& m);

}  // namespace protoutil
}  // namespace ostcli::client
