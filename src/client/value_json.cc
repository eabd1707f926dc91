/*
 * Walks a decoded JSON tree and moves its texts into local values, with LocalValueFromJson calling
 * itself for array elements and object members. RecordFromJson applies it to the top-level members
 * of an object.
 */
#include "client/value_json.h"

#include <utility>

namespace ostcli::client {

LocalValue LocalValueFromJson(util::JsonValue&& v) {
  using Kind = util::JsonValue::Kind;
  switch (v.kind) {
    case Kind::kNull:
      return LocalValue();
    case Kind::kBool:
      return LocalValue::Bool(v.boolean);
    case Kind::kNumber:
      return LocalValue::NumberText(std::move(v.text));
    case Kind::kString:
      return LocalValue::Text(std::move(v.text));
    case Kind::kArray: {
      ValueList list;
      list.reserve(v.elements.size());
      for (util::JsonValue& e : v.elements) list.push_back(LocalValueFromJson(std::move(e)));
      return LocalValue::List(std::move(list));
    }
    case Kind::kObject: {
      ValueMap map;
      // Assigning through operator[] makes a later duplicate replace an earlier one; emplace would
      // keep the first.
      for (util::JsonMember& m : v.members) map[m.name] = LocalValueFromJson(std::move(m.value));
      return LocalValue::Map(std::move(map));
    }
  }
  return LocalValue();
}

Result<Record> RecordFromJson(util::JsonValue&& v, std::string_view type_name) {
  Record record;
  // null has to be tested before the object check, which would reject it.
  if (v.is_null()) return record;
  if (!v.is_object()) return util::JsonTypeError(v, "", type_name);
  for (util::JsonMember& m : v.members) record[m.name] = LocalValueFromJson(std::move(m.value));
  return record;
}

}  // namespace ostcli::client
