#pragma once
// Reading JSON that comes from outside (profile file, schema documents,
// record data and pipeline inputs given as options, key files), with the
// error texts of Go's encoding/json, written once here:
//
//   syntax   "invalid character 'x' looking for beginning of value"
//            "invalid character '}' in literal true (expecting 'e')"
//            "unexpected end of JSON input" / "unexpected EOF" / "EOF"
//   type     "json: cannot unmarshal string into Go value of type T"
//            "json: cannot unmarshal number into Go struct field S.f of type T"
//   depth    "invalid character '[' exceeded max depth" (past kJsonMaxDepth)
//
// Two steps, as with encoding/json: DecodeJson reads the text into a
// JsonValue tree (numbers kept as their literal text, never converted), and
// the caller moves members into its own types with JsonNameMatches and
// JsonTypeErrors, which carry Go's member-name folding and type errors.
//
//   OSTCLI_TRY(util::JsonValue v, util::DecodeJson(text));
//   util::JsonTypeErrors errors;
//   if (!v.is_null() && !v.is_object()) return util::JsonTypeError(v, "", "config.config");
//   for (const util::JsonMember& m : v.members) {
//     if (util::JsonNameMatches(m.name, "active")) errors.String(m.value, "config.active", &store.active);
//   }
//   OSTCLI_RETURN_IF_ERROR(errors.status());
//
// Thread rule: pure functions; JsonTypeErrors belongs to one thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace ostcli::util {

// Nesting of arrays and objects allowed; one level more is a syntax error.
// Go's decoder has the same limit; far beyond real data, well within the
// stack of any thread.
inline constexpr int kJsonMaxDepth = 10000;

// How much of the text one value is taken from, as Go's two entry points.
enum class JsonInput {
  // json.Unmarshal: one value with only white space around it. Empty or
  // cut-off text is "unexpected end of JSON input"; text after the value
  // is "invalid character 'x' after top-level value".
  kDocument,
  // json.Decoder.Decode: the first value; nothing after it is looked at.
  // Empty text (or white space) is "EOF", a cut-off value "unexpected EOF".
  kFirstValue,
};

struct JsonMember;

// One decoded value. Strings are UTF-8 (invalid bytes and lone surrogate
// escapes become U+FFFD, as in Go); numbers keep the text they were written
// with ("1.50", "1e400", a 30-digit id); object members stay in document
// order with repeated names kept (the last one wins when decoding into a
// field, so callers walk members in order and let later ones overwrite).
struct JsonValue {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;                // kString: the text; kNumber: the literal
  std::vector<JsonValue> elements;  // kArray
  std::vector<JsonMember> members;  // kObject

  bool is_null() const { return kind == Kind::kNull; }
  bool is_object() const { return kind == Kind::kObject; }
  bool is_array() const { return kind == Kind::kArray; }
  bool is_string() const { return kind == Kind::kString; }

  // Go's word for the kind in type errors: "null", "bool", "number",
  // "string", "array", "object".
  std::string_view KindWord() const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Decodes text. One UTF-8 byte order mark before the value is skipped.
// Errors are syntax errors in Go's words (see above).
Result<JsonValue> DecodeJson(std::string_view text, JsonInput input = JsonInput::kDocument);

// Go's match of a JSON member name to a field's key, without regard to
// case (Unicode simple folding: "ſ" matches "s", the Kelvin sign "k").
// REQUIRES: key is lower-case ASCII.
bool JsonNameMatches(std::string_view name, std::string_view key);

// "json: cannot unmarshal <kind> into Go value of type <type>" when where
// is empty, else "json: cannot unmarshal <kind> into Go struct field
// <where> of type <type>".
Error JsonTypeError(const JsonValue& v, std::string_view where, std::string_view type);

// Decoding into typed fields the way Go does it: a value of the wrong kind
// is noted and decoding goes on; the first one noted is the error. null
// leaves a field as it was.
class JsonTypeErrors {
 public:
  void Mismatch(const JsonValue& v, std::string_view where, std::string_view type);
  // A string field: *out gets the text. type names the field's type in the
  // error ("string", or a named type such as "sdk.Type").
  void String(const JsonValue& v, std::string_view where, std::string* out, std::string_view type = "string");
  void Bool(const JsonValue& v, std::string_view where, bool* out, std::string_view type = "bool");
  bool failed() const { return first_.has_value(); }
  Status status() const;

 private:
  std::optional<Error> first_;
};

// ---- Pieces for the streaming readers that parse with RapidJSON themselves.

// Go's quoting of one byte in syntax errors: 'x', '\'' , '"', and a byte
// >= 0x80 as the character of the same number ('\u0080', 'ï').
std::string JsonQuoteChar(unsigned char c);
// "invalid character <JsonQuoteChar(c)> <context>".
Error JsonInvalidCharacter(unsigned char c, std::string_view context);

// The syntax error of a failed RapidJSON parse of text (offset and code as
// the parser reports them), in Go's words. cut_off is the error for a value
// that the end of the text cuts off ("unexpected EOF" for a stream).
Error JsonSyntaxError(std::string_view text, int rapidjson_code, size_t offset, std::string_view cut_off);

// The error for nesting deeper than kJsonMaxDepth at an opening bracket c.
Error JsonDepthError(char c);

// Appends the text of a JSON string as decoded, with each byte that does
// not start a valid UTF-8 sequence replaced by U+FFFD, as Go's decoder does.
void JsonAppendText(std::string* out, const char* s, size_t n);

// The length of the JSON number literal at p (before e), by its grammar
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?; 0 when there is none.
// (RapidJSON refuses numbers beyond a double's range even when it keeps
// numbers as text: parsers put a stand-in of this length in their place.)
size_t JsonNumberLength(const char* p, const char* e);

// Rewrites each \u escape of a lone UTF-16 surrogate half in p[0, n) (text
// starting outside any string) to \uFFFD, so it decodes to U+FFFD as in Go
// instead of failing. A high half too near the end to see what follows is
// left alone unless at_end.
void JsonFixLoneSurrogates(char* p, size_t n, bool at_end);

}  // namespace ostcli::util
