#pragma once
// JSON text as Go's encoding/json writes it: strings escaped HTML-safe
// (<, >, & as \u003c \u003e \u0026; U+2028 and U+2029 escaped; invalid UTF-8
// as \ufffd), float numbers in encoding/json's shortest form, and either the
// compact layout of json.Marshal or the layout of json.MarshalIndent with a
// prefix and an indent (empty objects and arrays stay "{}" and "[]").
//
// JsonWriter is a builder: the caller opens objects and arrays, adds keys
// and values in the order they should appear, and takes the text. Go sorts
// map keys by byte order; SortedEntries gives that order for a map.
//
//   JsonWriter w(JsonWriter::Indent("", "  "));
//   w.BeginObject();
//   w.Key("name"); w.String("a<b");
//   w.Key("n"); w.Int(3);
//   w.EndObject();
//   // w.text() == "{\n  \"name\": \"a\\u003cb\",\n  \"n\": 3\n}"
//
// Thread rule: a writer belongs to one thread.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ostcli::util {

// Appends s as a JSON string literal (with the double quotes).
void AppendJsonString(std::string* out, std::string_view s);

// encoding/json's text of a float of the given width (64 or 32): plain
// decimals for magnitudes in [1e-6, 1e21), otherwise exponent form with at
// least one exponent digit ("1e-7", "1e+21"). NaN and infinities are not
// JSON: they give "json: unsupported value: NaN" (or +Inf, -Inf).
Result<std::string> JsonFloat(double v, int bits = 64);

// Go's json.Indent: re-lays out a valid JSON text (any whitespace) with
// newline, prefix and indent per level, as json.MarshalIndent would have
// written it; depth is the nesting level the text starts at.
void AppendJsonIndented(std::string* out, std::string_view json, std::string_view prefix,
                        std::string_view indent, int depth = 0);

// Go's json.Compact: the same JSON text without insignificant whitespace.
void AppendJsonCompact(std::string* out, std::string_view json);

class JsonWriter {
 public:
  struct Layout {
    bool indented = false;
    std::string prefix;
    std::string indent;
  };
  static Layout Compact() { return {}; }
  static Layout Indent(std::string prefix, std::string indent) {
    return {true, std::move(prefix), std::move(indent)};
  }

  explicit JsonWriter(Layout layout = Compact());

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // REQUIRES: directly inside an object, before each value.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // NaN and infinities make status() an error (the value is written as null
  // so that the text stays well formed).
  void Float(double v, int bits = 64);
  void Bool(bool v);
  void Null();
  // A number whose literal text the caller keeps (json.Number).
  // REQUIRES: text is a valid JSON number.
  void Number(std::string_view text);
  // A complete JSON value given as text (json.RawMessage), laid out again
  // in the writer's layout.
  // REQUIRES: json is one valid JSON value.
  void Raw(std::string_view json);

  // The text so far. Complete once every container is closed.
  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }
  // The first unsupported value met, if any.
  const Status& status() const { return status_; }

 private:
  void beforeValue();
  void open(char c);
  void close(char c);
  void newline(int depth);

  Layout layout_;
  std::string out_;
  Status status_;
  // Per open container: whether it has an element yet.
  std::vector<bool> has_elem_;
  bool after_key_ = false;
};

// The entries of a map in Go's order for JSON objects: keys in ascending
// byte order. Works for any map whose key converts to std::string_view.
template <class Map>
std::vector<const typename Map::value_type*> SortedEntries(const Map& m) {
  std::vector<const typename Map::value_type*> v;
  v.reserve(m.size());
  for (const auto& e : m) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  return v;
}

}  // namespace ostcli::util
