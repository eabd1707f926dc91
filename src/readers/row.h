#pragma once
// Row and Value: what a RowReader delivers, one row at a time.
//
// A Row maps field names to Values. Names are compared exactly (case-
// sensitive, never trimmed) and a row holds each name at most once. A name
// the row lacks is absent (Find returns nullptr); that differs from a name
// present with a null Value.
//
// A Value is one of six kinds:
//   kText    JSON strings, every CSV/TSV/pipe/feed value, and a JSON number
//            standing directly as a field's value (as its literal text).
//   kNumber  number text: a JSON number inside a list or a nested object,
//            kept as its literal text ("1.50", "1e3", a 30-digit id). It is
//            not text: kind() tells them apart, text() reads both.
//   kBool    JSON true / false.
//   kList    JSON arrays (elements of any kind, null included).
//   kObject  nested JSON objects: members with unique names, in input order.
//   kNull    JSON null inside a list or object; a renamed field whose old
//            name the row lacked.
//
// Storage is kept for reuse: Clear() and the Set* calls keep the capacity
// of the row's entries and strings, so a caller that passes the same Row to
// RowReader::Row again and again stops allocating after the first rows:
//
//   readers::Row row;
//   while (reader->Row(&row)) {
//     for (const readers::Member& m : row) Use(m.name, m.value);
//   }
//   if (Status st = reader->Err(); !st.ok()) ...
//
// A caller that keeps rows moves them out (std::move(row)); the moved-from
// Row is empty and usable again. Rows and Values are plain values: no
// pointers into a reader, so a moved-out Row may go to another thread.
//
// Thread rule: a Row or Value is used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostcli::readers {

class Value;
struct Member;
using List = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind : uint8_t { kNull, kText, kNumber, kBool, kList, kObject };

// "null", "text", "number", "boolean", "list", "object": for messages.
std::string_view KindName(Kind kind);

class Value {
 public:
  Value() = default;  // null
  static Value Null();
  static Value Text(std::string_view text);
  static Value Number(std::string_view literal);
  static Value Bool(bool b);
  static Value FromList(List list);
  static Value FromObject(Object object);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_text() const { return kind_ == Kind::kText; }
  bool is_number() const { return kind_ == Kind::kNumber; }

  // REQUIRES: kind() is kText or kNumber.
  const std::string& text() const { return text_; }
  // REQUIRES: kind() == kBool.
  bool boolean() const { return bool_; }
  // REQUIRES: kind() == kList.
  const List& list() const { return list_; }
  // REQUIRES: kind() == kObject.
  const Object& object() const { return object_; }

  // Mutable access to the storage of the current kind, e.g. to move a long
  // text out. REQUIRES: the matching kind.
  std::string& mutable_text() { return text_; }
  List& mutable_list() { return list_; }
  Object& mutable_object() { return object_; }

  // Change the kind, keeping the capacity of the storage. The returned
  // storage is empty.
  void SetNull() { kind_ = Kind::kNull; }
  void SetBool(bool b) { kind_ = Kind::kBool; bool_ = b; }
  std::string& SetText() { kind_ = Kind::kText; text_.clear(); return text_; }
  std::string& SetNumber() { kind_ = Kind::kNumber; text_.clear(); return text_; }
  void SetText(std::string_view t) { SetText().assign(t.data(), t.size()); }
  void SetNumber(std::string_view t) { SetNumber().assign(t.data(), t.size()); }
  List& SetList();
  Object& SetObject();

  // Deep equality; number text never equals text, objects compare as maps.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  List list_;
  Object object_;
};

struct Member {
  std::string name;
  Value value;
  friend bool operator==(const Member& a, const Member& b) = default;
};

// Defined here, not in the class: building a Value destroys an Object, which
// needs Member complete (clang instantiates that at the class's end).
inline Value Value::Null() { return Value(); }

// The member named name in an object, or nullptr.
const Value* FindMember(const Object& object, std::string_view name);

class Row {
 public:
  Row() = default;
  Row(const Row& other);
  Row& operator=(const Row& other);
  // Leaves other empty.
  Row(Row&& other) noexcept;
  Row& operator=(Row&& other) noexcept;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Members in insertion order (readers insert in input order).
  Member* begin() { return entries_.data(); }
  Member* end() { return entries_.data() + size_; }
  const Member* begin() const { return entries_.data(); }
  const Member* end() const { return entries_.data() + size_; }

  // The value under name, or nullptr when the row lacks it.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }

  // The value under name: the existing one, or a new null value.
  Value& Set(std::string_view name);
  void Set(std::string_view name, Value value) { Set(name) = std::move(value); }
  // Removes name; false if the row lacked it. Keeps the order of the rest.
  bool Erase(std::string_view name);
  // Empties the row, keeping storage for the next fill.
  void Clear() { size_ = 0; }

  // For readers: a new member, its value set to null, reusing the storage
  // of an earlier member at that position. REQUIRES: !Contains(name), or a
  // later KeepLastOfEachName() call.
  Value& Append(std::string_view name);
  // Where a name occurs more than once, keeps only its last value (at the
  // position of the last occurrence).
  void KeepLastOfEachName();
  // Removes the members for which remove(member) is true, keeping the order
  // of the rest (and the storage of the removed ones, for reuse).
  template <class Pred>
  void RemoveIf(Pred remove) {
    size_t out = 0;
    for (size_t i = 0; i < size_; ++i) {
      if (remove(entries_[i])) continue;
      if (out != i) std::swap(entries_[out], entries_[i]);
      ++out;
    }
    size_ = out;
  }

  // Maps compare equal regardless of member order.
  friend bool operator==(const Row& a, const Row& b);

 private:
  std::vector<Member> entries_;  // [0, size_) in use; the rest kept for reuse
  size_t size_ = 0;
};

// A readable one-line form for test messages and debugging, e.g.
// {"a": "x", "b": #1.50, "c": [true, null], "d": {"e": #2}}; number text is
// marked with '#'.
std::string DebugString(const Value& value);
std::string DebugString(const Row& row);

}  // namespace ostcli::readers
