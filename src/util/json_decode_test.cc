/*
 * Checks JSON decoding by comparing whole results as single strings. A table of inputs is decoded
 * in both input modes, and each tree or error is rendered to text and matched against the expected
 * line. Further tests cover the nesting limit, the folding of member names, and how type errors
 * are gathered while fields are filled.
 */
#include "util/json_decode.h"

#include <string>

#include <gtest/gtest.h>

namespace ostcli::util {
namespace {

// A compact rendering of a tree, to compare whole results in one line.
void Show(const JsonValue& v, std::string* out) {
  // Numbers get a leading # and strings single quotes, so the number 1 (#1) and the string "1"
  // ('1') cannot be mistaken for each other.
  switch (v.kind) {
    case JsonValue::Kind::kNull: out->append("null"); return;
    case JsonValue::Kind::kBool: out->append(v.boolean ? "true" : "false"); return;
    case JsonValue::Kind::kNumber: out->append("#").append(v.text); return;
    case JsonValue::Kind::kString: out->append("'").append(v.text).append("'"); return;
    case JsonValue::Kind::kArray:
      out->append("[");
      for (size_t i = 0; i < v.elements.size(); ++i) {
        if (i > 0) out->append(" ");
        Show(v.elements[i], out);
      }
      out->append("]");
      return;
    case JsonValue::Kind::kObject:
      out->append("{");
      // Members are shown in stored order with repeats, so {"a":1,"a":2} must come out as {a=#1
      // a=#2}; a decoder that merged names would fail the comparison.
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out->append(" ");
        out->append(v.members[i].name).append("=");
        Show(v.members[i].value, out);
      }
      out->append("}");
      return;
  }
}

// Folds success and failure into one string, so that a table row can expect either. No rendered
// tree starts with "error: ", because text values are wrapped in quotes.
std::string Decode(std::string_view text, JsonInput input) {
  Result<JsonValue> v = DecodeJson(text, input);
  std::string out;
  if (v.ok()) {
    Show(*v, &out);
  } else {
    out.append("error: ").append(v.error().Text());
  }
  return out;
}

// Rows with an empty first_value expect the same result from both modes. The ones that differ are
// texts that end too early and texts with something after the first value.
TEST(DecodeJson, ValuesAndErrorsInGoWords) {
  struct Case {
    // A std::string rather than a char pointer, because one row holds a NUL byte and needs its
    // length of 3 given explicitly.
    std::string in;
    std::string document;     // JsonInput::kDocument
    std::string first_value;  // JsonInput::kFirstValue; empty: as document
  } cases[] = {
      // Values: numbers keep their literal, even beyond a double's range.
      {R"({"a": 1.50, "b": [1e3, -0, true, null], "c": {"d": "x"}})", "{a=#1.50 b=[#1e3 #-0 true null] c={d='x'}}", ""},
      {"123456789012345678901234567890", "#123456789012345678901234567890", ""},
      {"[1e400, 2, -1e999]", "[#1e400 #2 #-1e999]", ""},
      {R"({"a":1,"a":2})", "{a=#1 a=#2}", ""},
      {"\xEF\xBB\xBF {}", "{}", ""},
      {R"("\u00e9\ud800x\udc00")", "'\xC3\xA9\xEF\xBF\xBDx\xEF\xBF\xBD'", ""},
      {"\"a\x80z\"", "'a\xEF\xBF\xBDz'", ""},
      // End of input.
      {"", "error: unexpected end of JSON input", "error: EOF"},
      {" \n\t", "error: unexpected end of JSON input", "error: EOF"},
      {"{", "error: unexpected end of JSON input", "error: unexpected EOF"},
      {R"({"a":)", "error: unexpected end of JSON input", "error: unexpected EOF"},
      {R"(["abc)", "error: unexpected end of JSON input", "error: unexpected EOF"},
      {"nul", "error: unexpected end of JSON input", "error: unexpected EOF"},
      {"-", "error: unexpected end of JSON input", "error: unexpected EOF"},
      // What follows the first value.
      {"{} x", "error: invalid character 'x' after top-level value", "{}"},
      {"{}{", "error: invalid character '{' after top-level value", "{}"},
      {std::string("{}\0", 3), "error: invalid character '\\x00' after top-level value", "{}"},
      // Syntax errors.
      {"x", "error: invalid character 'x' looking for beginning of value", ""},
      {"\x80", "error: invalid character '\\u0080' looking for beginning of value", ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "error: invalid character '\xC3\xAF' looking for beginning of value", ""},
      {"'a'", "error: invalid character '\\'' looking for beginning of value", ""},
      {"]", "error: invalid character ']' looking for beginning of value", ""},
      {"[1,]", "error: invalid character ']' looking for beginning of value", ""},
      {R"({"active" 1})", "error: invalid character '1' after object key", ""},
      {R"({,})", "error: invalid character ',' looking for beginning of object key string", ""},
      {R"({"a":1,})", "error: invalid character '}' looking for beginning of object key string", ""},
      {R"({"a":1 "b":2})", "error: invalid character '\"' after object key:value pair", ""},
      {R"({"a":[1 2]})", "error: invalid character '2' after array element", ""},
      {R"({"a":tru})", "error: invalid character '}' in literal true (expecting 'e')", ""},
      {"fields", "error: invalid character 'i' in literal false (expecting 'a')", ""},
      {"[nulL]", "error: invalid character 'L' in literal null (expecting 'l')", ""},
      {R"({"a":"\q"})", "error: invalid character 'q' in string escape code", ""},
      {R"(["\u12x4"])", "error: invalid character 'x' in \\u hexadecimal character escape", ""},
      {"[\"a\nb\"]", "error: invalid character '\\n' in string literal", ""},
      {"[-x]", "error: invalid character 'x' in numeric literal", ""},
      {"[1.x]", "error: invalid character 'x' after decimal point in numeric literal", ""},
      {"[1ex]", "error: invalid character 'x' in exponent of numeric literal", ""},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, as all rows share the same two checks.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Decode(c.in, JsonInput::kDocument), c.document);
    EXPECT_EQ(Decode(c.in, JsonInput::kFirstValue), c.first_value.empty() ? c.document : c.first_value);
  }
}

// Tests both sides of the limit: 10000 levels decode and 10001 do not. Arrays and objects are
// tried apart because the error names the bracket that went too far.
TEST(DecodeJson, NestingIsCappedWithoutExhaustingTheStack) {
  auto nested = [](int depth, char open, char close) {
    return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
  };
  EXPECT_TRUE(DecodeJson(nested(kJsonMaxDepth, '[', ']')).ok());
  for (char open : {'[', '{'}) {
    // Objects nest through a member: {"a":{"a":...}}.
    std::string deep = open == '['
                           ? nested(kJsonMaxDepth + 1, '[', ']')
                           : [] {
                               std::string s;
                               // The <= makes one level more than the limit, 10001 in all, and the
                               // closing braces below match that count, so depth is the one thing
                               // wrong with the text.
                               for (int i = 0; i <= kJsonMaxDepth; ++i) s += "{\"a\":";
                               return s + "null" + std::string(kJsonMaxDepth + 1, '}');
                             }();
    Result<JsonValue> v = DecodeJson(deep);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Text(), std::string("invalid character '") + open + "' exceeded max depth");
  }
  // Far deeper than any stack would take, valid or cut off.
  for (const std::string& text : {std::string(1000000, '['), nested(1000000, '[', ']')}) {
    // The first text has no closing brackets, yet the depth error is expected and not "unexpected
    // EOF": decoding stops at bracket 10001, long before the end of the text.
    Result<JsonValue> v = DecodeJson(text, JsonInput::kFirstValue);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Text(), "invalid character '[' exceeded max depth");
  }
}

// Besides plain case differences, the rows cover a name longer and shorter than its key, the two
// non-ASCII characters that fold to s and k, and an accented letter that must not match its base
// letter.
TEST(JsonNameMatches, FoldsCaseAsGoDoes) {
  // The names with byte escapes are written as two adjacent literals because a hex escape takes
  // every hex digit that follows; "\xBF" joined to "ecret" would swallow the 'e' and the 'c'.
  struct Case {
    const char* name;
    const char* key;
    bool want;
  } cases[] = {
      {"name", "name", true},      {"NAME", "name", true},         {"nAmE", "name", true},
      {"names", "name", false},    {"nam", "name", false},         {"\xC5\xBF" "ecret", "secret", true},
      {"\xE2\x84\xAA" "ey", "key", true}, {"\xC3\xA9", "e", false}, {"n_me", "name", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonNameMatches(c.name, c.key), c.want);
  }
}

TEST(JsonTypeErrors, FirstMismatchWinsAndNullLeavesTheField) {
  Result<JsonValue> v = DecodeJson(R"({"a": 1, "b": ["x"], "c": null, "d": "ok", "e": true})");
  // Stops here on failure, since the lines below index into members by their position in the
  // document.
  ASSERT_TRUE(v.ok());
  // The "keep" values show whether a field was written: a meets a number and c meets null, and
  // neither may change.
  std::string a = "keep", b, c = "keep", d;
  bool e = false;
  JsonTypeErrors errors;
  errors.String(v->members[0].value, "T.a", &a);
  // A second mismatch with another field and type name. Were it to replace the first, the message
  // checked below would speak of T.b and pkg.Name.
  errors.String(v->members[1].value, "T.b", &b, "pkg.Name");
  errors.String(v->members[2].value, "T.c", &c);
  errors.String(v->members[3].value, "T.d", &d);
  // Fields after the two mismatches are still filled, which d and e prove.
  errors.Bool(v->members[4].value, "T.e", &e);
  EXPECT_EQ(a, "keep");
  EXPECT_EQ(c, "keep");
  EXPECT_EQ(d, "ok");
  EXPECT_TRUE(e);
  ASSERT_FALSE(errors.status().ok());
  EXPECT_EQ(errors.status().error().Text(), "json: cannot unmarshal number into Go struct field T.a of type string");
  // An empty where selects the "Go value" wording in place of the struct field one.
  EXPECT_EQ(JsonTypeError(v->members[1].value, "", "map[string]string").Text(),
            "json: cannot unmarshal array into Go value of type map[string]string");
}

}  // namespace
}  // namespace ostcli::util
