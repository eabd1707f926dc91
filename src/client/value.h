#pragma once
// LocalValue: the dynamically typed value held in records, keys, filters
// and search results on this side of the wire, and Record, a map from field
// name to LocalValue.
//
// The service knows only text, lists of texts and bytes; value_convert.h
// turns every other kind into text by one set of rules. Values read back
// from the service are always text, a list of texts or bytes.
//
// Thread rule: plain values.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/time/time.h"

namespace ostcli::client {

class LocalValue;
using ValueList = std::vector<LocalValue>;
using ValueMap = std::map<std::string, LocalValue>;

// A record: field name to value. Ordered by name, so iteration (and the
// first conversion error reported) is deterministic.
using Record = std::map<std::string, LocalValue>;

class LocalValue {
 public:
  enum class Kind : uint8_t {
    kAbsent,       // no value at all (JSON null)
    kText,         // UTF-8 text
    kNumberText,   // a number in the literal text a JSON reader read
    kBool,
    kInt,          // signed whole number (any width)
    kUint,         // unsigned whole number (any width)
    kFloat64,
    kFloat32,
    kBytes,
    kTime,         // an instant
    kTextList,
    kIntList,      // list of whole numbers
    kFloat64List,
    kFloat32List,
    kBoolList,     // a list kind the service has no text form for
    kList,         // list of values of any kind
    kMap,          // text to value: never converted for the service
  };

  LocalValue() = default;  // absent
  static LocalValue Text(std::string s);
  static LocalValue NumberText(std::string literal);
  static LocalValue Bool(bool b);
  static LocalValue Int(int64_t v);
  static LocalValue Uint(uint64_t v);
  static LocalValue Float64(double v);
  static LocalValue Float32(float v);
  static LocalValue Bytes(std::string b);
  static LocalValue Time(absl::Time t);
  static LocalValue TextList(std::vector<std::string> v);
  static LocalValue IntList(std::vector<int64_t> v);
  static LocalValue Float64List(std::vector<double> v);
  static LocalValue Float32List(std::vector<float> v);
  static LocalValue BoolList(std::vector<bool> v);
  static LocalValue List(ValueList v);
  static LocalValue Map(ValueMap v);

  Kind kind() const { return kind_; }
  bool absent() const { return kind_ == Kind::kAbsent; }

  // REQUIRES: kText, kNumberText or kBytes.
  const std::string& text() const { return std::get<std::string>(v_); }
  // REQUIRES: kBool.
  bool boolean() const { return std::get<bool>(v_); }
  // REQUIRES: kInt.
  int64_t int_value() const { return std::get<int64_t>(v_); }
  // REQUIRES: kUint.
  uint64_t uint_value() const { return std::get<uint64_t>(v_); }
  // REQUIRES: kFloat64 or kFloat32 (a float32 is held widened, exactly).
  double float_value() const { return std::get<double>(v_); }
  // REQUIRES: kTime.
  absl::Time time() const { return std::get<absl::Time>(v_); }
  // REQUIRES: kTextList.
  const std::vector<std::string>& text_list() const {
    return std::get<std::vector<std::string>>(v_);
  }
  // REQUIRES: kIntList.
  const std::vector<int64_t>& int_list() const { return std::get<std::vector<int64_t>>(v_); }
  // REQUIRES: kFloat64List or kFloat32List (float32 elements held widened).
  const std::vector<double>& float_list() const { return std::get<std::vector<double>>(v_); }
  // REQUIRES: kBoolList.
  const std::vector<bool>& bool_list() const { return std::get<std::vector<bool>>(v_); }
  // REQUIRES: kList.
  const ValueList& list() const { return *std::get<std::shared_ptr<const ValueList>>(v_); }
  // REQUIRES: kMap.
  const ValueMap& map() const { return *std::get<std::shared_ptr<const ValueMap>>(v_); }

  friend bool operator==(const LocalValue& a, const LocalValue& b);

 private:
  template <class T>
  LocalValue(Kind kind, T&& v) : kind_(kind), v_(std::forward<T>(v)) {}

  Kind kind_ = Kind::kAbsent;
  // Lists of values and maps are shared: values are immutable once made,
  // so copies stay cheap.
  std::variant<std::monostate, std::string, bool, int64_t, uint64_t, double, absl::Time,
               std::vector<std::string>, std::vector<int64_t>, std::vector<double>,
               std::vector<bool>, std::shared_ptr<const ValueList>,
               std::shared_ptr<const ValueMap>>
      v_;
};

// The name of a value's type in error messages ("unsupported value: %T"):
// Go's spelling of the matching type, e.g. "string", "json.Number",
// "float64", "[]string", "[]interface {}", "map[string]interface {}", and
// "<nil>" for the absent value.
const char* TypeName(const LocalValue& v);

// The text form the service receives for a boolean, whole or floating-point
// number (floats at their own precision, shortest round-trip: "1e+06",
// "0.1") or point in time (whole seconds since 1970, rounded down). Texts
// and number texts are returned unchanged. False for every other kind.
bool ScalarText(const LocalValue& v, std::string* out);

// The default text form (%v): texts as they are, scalars as ScalarText,
// lists as "[a b]", bytes as their byte values "[104 105]", maps as
// "map[k:v]", the absent value as "<nil>".
std::string DefaultText(const LocalValue& v);

}  // namespace ostcli::client
