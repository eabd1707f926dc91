/*
 * Converts rows from the readers into the client's types, either as owned values or as views.
 * RecordFromRow moves the texts out of the row and leaves it empty; ViewOf copies nothing and
 * points into the row, which must therefore stay alive and unchanged while the view is used.
 */
#include "commands/record/row_record.h"

#include <utility>

namespace ostcli::commands::record {
namespace {

client::LocalValue localValue(readers::Value&& v) {
  switch (v.kind()) {
    case readers::Kind::kNull:
      return client::LocalValue();
    case readers::Kind::kText:
      return client::LocalValue::Text(std::move(v.mutable_text()));
    case readers::Kind::kNumber:
      return client::LocalValue::NumberText(std::move(v.mutable_text()));
    case readers::Kind::kBool:
      return client::LocalValue::Bool(v.boolean());
    case readers::Kind::kList: {
      client::ValueList list;
      list.reserve(v.list().size());
      for (readers::Value& e : v.mutable_list()) list.push_back(localValue(std::move(e)));
      return client::LocalValue::List(std::move(list));
    }
    case readers::Kind::kObject: {
      client::ValueMap map;
      // Assignment lets the last of two members with the same name win.
      for (readers::Member& m : v.mutable_object()) map[m.name] = localValue(std::move(m.value));
      return client::LocalValue::Map(std::move(map));
    }
  }
  return client::LocalValue();
}

// Gives a list view its elements one at a time, so no array of views has to be built. The untyped
// pointer must be the readers::List that ViewOf passed along with its size.
client::ValueView listElement(const void* list, size_t i) {
  return ViewOf((*static_cast<const readers::List*>(list))[i]);
}

}  // namespace

client::ValueView ViewOf(const readers::Value& v) {
  switch (v.kind()) {
    case readers::Kind::kNull:
      return client::ValueView();
    case readers::Kind::kText:
      return client::ValueView::Text(v.text());
    case readers::Kind::kNumber:
      return client::ValueView::NumberText(v.text());
    case readers::Kind::kBool:
      return client::ValueView::Bool(v.boolean());
    case readers::Kind::kList:
      return client::ValueView::List(&v.list(), v.list().size(), &listElement);
    case readers::Kind::kObject:
      // Carries only the kind; the object's members are not reachable through the view.
      return client::ValueView::Map();
  }
  return client::ValueView();
}

client::Record RecordFromRow(readers::Row&& row) {
  client::Record record;
  // Unlike the assignment used for nested objects, emplace keeps the first of two fields with the
  // same name.
  for (readers::Member& m : row) record.emplace(std::move(m.name), localValue(std::move(m.value)));
  // The members have been moved from, so the row is cleared rather than left with emptied names
  // and values.
  row.Clear();
  return record;
}

Result<client::Key> KeyFromRecord(const std::vector<std::string>& unique_fields, const client::Record& record) {
  for (const std::string& name : unique_fields) {
    auto it = record.find(name);
    // Presence alone decides, so a field holding null still gives the key. With unique fields _id
    // and sku, a record holding only sku is keyed by sku.
    if (it != record.end()) return client::NewKey(name, it->second);
  }
  return Error::New("record does not contain a field that is a unique identifier");
}

}  // namespace ostcli::commands::record
