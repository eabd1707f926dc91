#pragma once
// Detection candidates: the twelve kinds of value that schema detection
// tells apart (integer, float, double, boolean, timestamp, string, and a
// list of each), the fixed order in which they are tried on a value, and the
// promotion groups that turn the set of candidates seen for a field into one
// field type.
//
//   const detect::Type* t = detect::Classify(value);   // first match
//   t == &detect::Integer ...                           // by identity
//
// Candidates are constant objects created once and compared by address.
// Classify gives the same answer as trying DefaultTypes in order with
// Match, in one pass that rejects most candidates by their first character
// and never allocates for scalar texts.
//
// Thread rule: immutable; safe from any thread.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "readers/row.h"

namespace ostcli::detect {

class Type {
 public:
  using Matcher = bool (*)(const readers::Value& value);

  // The field type written to the schema: "STRING", "INTEGER", ...
  std::string_view FieldType() const { return field_type_; }
  // True if the value is acceptable for this candidate.
  bool Match(const readers::Value& value) const { return match_(value); }
  // Short name used in statistics: "integer", "[]int", ...
  std::string_view Name() const { return name_; }
  // True if the candidate stands for a list field.
  bool Repeated() const { return repeated_; }
  // Position in DefaultTypes (0 to 11): a dense key for counting tables.
  int Id() const { return id_; }

  constexpr Type(Matcher match, std::string_view field_type, bool repeated,
                 std::string_view name, int id)
      : match_(match), field_type_(field_type), repeated_(repeated), name_(name), id_(id) {}
  Type(const Type&) = delete;
  Type& operator=(const Type&) = delete;

 private:
  Matcher match_;
  std::string_view field_type_;
  bool repeated_;
  std::string_view name_;
  int id_;
};

extern const Type Integer;
extern const Type IntegerRepeated;
extern const Type Float;
extern const Type FloatRepeated;
extern const Type Double;
extern const Type DoubleRepeated;
extern const Type Boolean;
extern const Type BooleanRepeated;
extern const Type Time;
extern const Type TimeRepeated;
extern const Type String;
extern const Type StringRepeated;

inline constexpr int kTypeCount = 12;

// The trial order: Integer, Float, Double, Boolean, Time, BooleanRepeated,
// TimeRepeated, IntegerRepeated, FloatRepeated, DoubleRepeated,
// StringRepeated, String. Id() is the position in this list.
extern const std::array<const Type*, kTypeCount> DefaultTypes;

// The first candidate of DefaultTypes that accepts the value, or nullptr
// (number text, objects, lists with elements no list candidate takes).
// REQUIRES: value is not null, not empty text, not an empty list.
const Type* Classify(const readers::Value& value);
// Classify of a text value (kind kText) with this text.
// REQUIRES: text is not empty.
const Type* ClassifyText(std::string_view text);

// A set of candidates, by Id().
class TypeSet {
 public:
  TypeSet() = default;
  TypeSet(std::initializer_list<const Type*> types) {
    for (const Type* t : types) Add(t);
  }
  void Add(const Type* t) { bits_ |= static_cast<uint16_t>(1u << t->Id()); }
  bool Contains(const Type* t) const { return (bits_ >> t->Id()) & 1u; }
  bool empty() const { return bits_ == 0; }
  uint16_t bits() const { return bits_; }

 private:
  uint16_t bits_ = 0;
};

// An ordered list of candidates, narrowest first.
class GroupedType {
 public:
  GroupedType(std::initializer_list<const Type*> members) : members_(members) {}
  // The widest observed member if every observed candidate is a member;
  // nullptr if the set is empty or holds a non-member.
  const Type* Resolve(TypeSet observed) const;

 private:
  std::vector<const Type*> members_;
};

// An ordered list of groups: the result of the first group that gives one.
class GroupedTypes {
 public:
  GroupedTypes(std::initializer_list<GroupedType> groups) : groups_(groups) {}
  const Type* Resolve(TypeSet observed) const;

 private:
  std::vector<GroupedType> groups_;
};

// The seven promotion groups: numbers; lists of numbers; integer with its
// list; float with its list; string with its list; timestamp with its list;
// boolean with its list (each of the last five widening to string).
const GroupedTypes& PromoteTypes();

}  // namespace ostcli::detect
