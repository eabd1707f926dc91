#pragma once
// ValueView: a read-only view of a local value held in the caller's own
// form (a row read from a file, say), so that it can be converted for the
// service without being copied into a LocalValue first. It covers the kinds
// a data file yields: absent, text, number text, boolean, list of values
// and map (which has no service form). A view never owns what it points at.
//
//   ValueView v = ValueView::Text(row_text);           // no copy
//   ValueView l = ValueView::List(&items, n, &ItemAt);  // elements on demand
//
// ValidUTF8 is the check every text goes through before it is sent: the
// protocol carries only valid UTF-8 in text fields.
//
// Thread rule: plain values; what a view points at must outlive it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostcli::client {

class ValueView {
 public:
  enum class Kind : uint8_t { kAbsent, kText, kNumberText, kBool, kList, kMap };
  // Element i of a list held by the caller.
  using ElementAt = ValueView (*)(const void* list, size_t i);

  ValueView() = default;  // absent
  static ValueView Text(std::string_view text) { return ValueView(Kind::kText, text); }
  static ValueView NumberText(std::string_view literal) { return ValueView(Kind::kNumberText, literal); }
  static ValueView Bool(bool b) {
    ValueView v(Kind::kBool, {});
    v.bool_ = b;
    return v;
  }
  static ValueView List(const void* list, size_t size, ElementAt at) {
    ValueView v(Kind::kList, {});
    v.list_ = list;
    v.size_ = size;
    v.at_ = at;
    return v;
  }
  static ValueView Map() { return ValueView(Kind::kMap, {}); }

  Kind kind() const { return kind_; }
  // REQUIRES: kText or kNumberText.
  std::string_view text() const { return text_; }
  // REQUIRES: kBool.
  bool boolean() const { return bool_; }
  // REQUIRES: kList.
  size_t size() const { return size_; }
  ValueView at(size_t i) const { return at_(list_, i); }

 private:
  ValueView(Kind kind, std::string_view text) : kind_(kind), text_(text) {}

  Kind kind_ = Kind::kAbsent;
  bool bool_ = false;
  std::string_view text_;
  const void* list_ = nullptr;
  size_t size_ = 0;
  ElementAt at_ = nullptr;
};

// A field of a record, by view.
struct FieldView {
  std::string_view name;
  ValueView value;
};

// The type name of a viewed value in error messages, as TypeName of a
// LocalValue of the same kind gives it ("string", "json.Number", "bool",
// "[]interface {}", "map[string]interface {}", "<nil>").
const char* TypeName(const ValueView& v);

// True when s is well-formed UTF-8 (no stray continuation bytes, truncated
// or overlong sequences, surrogates or values above U+10FFFF).
bool ValidUTF8(std::string_view s);

}  // namespace ostcli::client
