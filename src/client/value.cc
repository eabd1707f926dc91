/*
 * Builds, compares and prints LocalValue, a kind tag paired with a variant payload. The factories
 * set both together, and readers choose the accessor by kind, because several kinds share one
 * payload type. Printing has two levels: ScalarText handles single values and reports whether it
 * could, while DefaultText tries it first and then formats the rest, calling itself for nested
 * lists and maps.
 */
#include "client/value.h"

#include "absl/strings/str_cat.h"
#include "util/go_format.h"

namespace ostcli::client {

LocalValue LocalValue::Text(std::string s) { return LocalValue(Kind::kText, std::move(s)); }
LocalValue LocalValue::NumberText(std::string literal) {
  return LocalValue(Kind::kNumberText, std::move(literal));
}
LocalValue LocalValue::Bool(bool b) { return LocalValue(Kind::kBool, b); }
LocalValue LocalValue::Int(int64_t v) { return LocalValue(Kind::kInt, v); }
LocalValue LocalValue::Uint(uint64_t v) { return LocalValue(Kind::kUint, v); }
LocalValue LocalValue::Float64(double v) { return LocalValue(Kind::kFloat64, v); }
// Widening to double is exact, so the payload can be shared with Float64; the kind remembers that
// 32-bit formatting applies.
LocalValue LocalValue::Float32(float v) { return LocalValue(Kind::kFloat32, static_cast<double>(v)); }
// Bytes use the same string payload as text, and only the kind separates them.
LocalValue LocalValue::Bytes(std::string b) { return LocalValue(Kind::kBytes, std::move(b)); }
LocalValue LocalValue::Time(absl::Time t) { return LocalValue(Kind::kTime, t); }
LocalValue LocalValue::TextList(std::vector<std::string> v) {
  return LocalValue(Kind::kTextList, std::move(v));
}
LocalValue LocalValue::IntList(std::vector<int64_t> v) {
  return LocalValue(Kind::kIntList, std::move(v));
}
LocalValue LocalValue::Float64List(std::vector<double> v) {
  return LocalValue(Kind::kFloat64List, std::move(v));
}
LocalValue LocalValue::Float32List(std::vector<float> v) {
  // Elements are widened one by one into the double vector that Float64List also uses.
  return LocalValue(Kind::kFloat32List, std::vector<double>(v.begin(), v.end()));
}
LocalValue LocalValue::BoolList(std::vector<bool> v) {
  return LocalValue(Kind::kBoolList, std::move(v));
}
LocalValue LocalValue::List(ValueList v) {
  // The list is held by a shared pointer to const, so nobody can change it through a value that
  // shares it.
  return LocalValue(Kind::kList, std::shared_ptr<const ValueList>(
                                     std::make_shared<ValueList>(std::move(v))));
}
LocalValue LocalValue::Map(ValueMap v) {
  return LocalValue(Kind::kMap, std::shared_ptr<const ValueMap>(
                                    std::make_shared<ValueMap>(std::move(v))));
}

bool operator==(const LocalValue& a, const LocalValue& b) {
  // Kinds are compared first because payloads overlap: Text("1") and NumberText("1") hold equal
  // strings but are different values.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case LocalValue::Kind::kList:
      // Lists and maps are compared by content. The default branch would compare the shared
      // pointers, making two separately built but identical lists unequal.
      return a.list() == b.list();
    case LocalValue::Kind::kMap:
      return a.map() == b.map();
    default:
      return a.v_ == b.v_;
  }
}

// The returned strings are literals, so they outlive v and must not be freed.
const char* TypeName(const LocalValue& v) {
  using K = LocalValue::Kind;
  switch (v.kind()) {
    case K::kAbsent: return "<nil>";
    case K::kText: return "string";
    case K::kNumberText: return "json.Number";
    case K::kBool: return "bool";
    case K::kInt: return "int64";
    case K::kUint: return "uint64";
    case K::kFloat64: return "float64";
    case K::kFloat32: return "float32";
    case K::kBytes: return "[]uint8";
    case K::kTime: return "time.Time";
    case K::kTextList: return "[]string";
    case K::kIntList: return "[]int64";
    case K::kFloat64List: return "[]float64";
    case K::kFloat32List: return "[]float32";
    case K::kBoolList: return "[]bool";
    case K::kList: return "[]interface {}";
    case K::kMap: return "map[string]interface {}";
  }
  return "<nil>";
}

// Returns false for absent values, bytes, lists and maps, and leaves *out untouched then.
bool ScalarText(const LocalValue& v, std::string* out) {
  using K = LocalValue::Kind;
  switch (v.kind()) {
    case K::kText:
    case K::kNumberText:
      *out = v.text();
      return true;
    case K::kBool:
      *out = v.boolean() ? "true" : "false";
      return true;
    case K::kInt:
      *out = absl::StrCat(v.int_value());
      return true;
    case K::kUint:
      *out = absl::StrCat(v.uint_value());
      return true;
    case K::kFloat64:
      *out = util::FormatFloat(v.float_value(), 64);
      return true;
    case K::kFloat32:
      *out = util::FormatFloat(v.float_value(), 32);
      return true;
    case K::kTime:
      // Whole seconds since 1970, rounded toward the past.
      *out = absl::StrCat(absl::ToUnixSeconds(v.time()));
      return true;
    default:
      return false;
  }
}

namespace {

// Joins elements with single spaces inside brackets: 1, 2, 3 become "[1 2 3]" and an empty
// sequence "[]". The first flag keeps a space from leading the list.
template <class Seq, class Fn>
std::string Bracketed(const Seq& seq, Fn element_text) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : seq) {
    if (!first) out += ' ';
    first = false;
    out += element_text(e);
  }
  out += ']';
  return out;
}

}  // namespace

std::string DefaultText(const LocalValue& v) {
  using K = LocalValue::Kind;
  std::string s;
  // Scalars finish here, so the switch below deals with the remaining kinds.
  if (ScalarText(v, &s)) return s;
  switch (v.kind()) {
    case K::kAbsent:
      return "<nil>";
    case K::kBytes:
      // Without the cast, a platform with signed char would print byte 0xff as -1 instead of 255.
      return Bracketed(v.text(), [](char c) { return absl::StrCat(static_cast<uint8_t>(c)); });
    case K::kTextList:
      return Bracketed(v.text_list(), [](const std::string& e) { return e; });
    case K::kIntList:
      return Bracketed(v.int_list(), [](int64_t e) { return absl::StrCat(e); });
    case K::kFloat64List:
      return Bracketed(v.float_list(), [](double e) { return util::FormatFloat(e, 64); });
    case K::kFloat32List:
      return Bracketed(v.float_list(), [](double e) { return util::FormatFloat(e, 32); });
    case K::kBoolList:
      return Bracketed(v.bool_list(), [](bool e) { return std::string(e ? "true" : "false"); });
    case K::kList:
      // Recursion gives nested values the same form: a list of 1 and the list ["x", true] prints
      // as "[1 [x true]]".
      return Bracketed(v.list(), [](const LocalValue& e) { return DefaultText(e); });
    case K::kMap: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.map()) {
        if (!first) out += ' ';
        first = false;
        // Keys and values are written without quotes, so {"a": [1, "x"]} becomes "map[a:[1 x]]".
        absl::StrAppend(&out, k, ":", DefaultText(e));
      }
      out += ']';
      return out;
    }
    default:
      return s;
  }
}

}  // namespace ostcli::client
