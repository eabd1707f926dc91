/*
 * Checks the JSON text helpers and JsonWriter against literal expected strings. Tables of cases
 * feed AppendJsonString and JsonFloat one value at a time. writeSample issues one fixed sequence
 * of writer calls, which three tests run under the compact layout, a two-space indent and a
 * prefixed tab indent, so their outputs differ by layout alone. The remaining tests cover
 * non-finite floats, scalar values and the functions that lay out existing JSON text again.
 */
#include "util/json_writer.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

namespace ostcli::util {
namespace {

// Expected texts were produced by Go's json.Marshal.
TEST(AppendJsonStringTest, MatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {std::string("\n\r\t\b\f\x00\x1f\x7f", 8), "\"\\n\\r\\t\\u0008\\u000c\\u0000\\u001f\x7f\""},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"h\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80", "\"h\xc3\xa9\\u2028\\u2029\xf0\x9f\x98\x80\""},
      {"bad\xff\xe2\x82x", R"("bad\ufffd\ufffd\ufffdx")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    AppendJsonString(&out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonFloatTest, MatchesGo) {
  // v is a double even for the 32-bit rows: 0.1f widens to about 0.10000000149, so only bits = 32
  // lets the shortest form come out as "0.1". Neighbouring rows such as 1e-6 and 9.9e-7, or 1e20
  // and 1e21, sit on either side of a switch to exponent form.
  struct Case {
    double v;
    int bits;
    const char* want;
  } cases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1, 64, "1"},
      {0.1, 64, "0.1"},
      {1e-6, 64, "0.000001"},
      {9.9e-7, 64, "9.9e-7"},
      {1e-7, 64, "1e-7"},
      {1.5e-10, 64, "1.5e-10"},
      {1e20, 64, "100000000000000000000"},
      {1e21, 64, "1e+21"},
      {123456789, 64, "123456789"},
      {-2.5e-300, 64, "-2.5e-300"},
      {0.1f, 32, "0.1"},
      {1e-7f, 32, "1e-7"},
      {1e21f, 32, "1e+21"},
      {16777216.0f, 32, "16777216"},
      {3.4e38f, 32, "3.4e+38"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Result<std::string> got = JsonFloat(c.v, c.bits);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(JsonFloatTest, RejectsNonFinite) {
  Result<std::string> nan = JsonFloat(std::nan(""));
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().Text(), "json: unsupported value: NaN");
  Result<std::string> inf = JsonFloat(-std::numeric_limits<double>::infinity());
  ASSERT_FALSE(inf.ok());
  EXPECT_EQ(inf.error().Text(), "json: unsupported value: -Inf");

  JsonWriter w;
  w.BeginArray();
  // The bad value does not stop the writer: the following Int still gets its comma, and the
  // failure shows only in status().
  w.Float(std::nan(""));
  w.Int(1);
  w.EndArray();
  EXPECT_EQ(w.text(), "[null,1]");
  ASSERT_FALSE(w.status().ok());
  EXPECT_EQ(w.status().error().Text(), "json: unsupported value: NaN");
}

// The same document as a Go struct marshaled with json.Marshal and
// json.MarshalIndent: nested and empty containers, sorted map keys, and a
// raw value with stray whitespace.
void writeSample(JsonWriter& w) {
  std::map<std::string, int> c = {{"z", 1}, {"a", 0}, {"m", 0}};
  w.BeginObject();
  w.Key("a");
  w.String("x");
  w.Key("b");
  w.BeginArray();
  w.Int(1);
  w.Uint(2);
  w.EndArray();
  w.Key("c");
  w.BeginObject();
  for (const auto* e : SortedEntries(c)) {
    w.Key(e->first);
    // The key picks the shape of the value: "a" gives [], "m" gives {}, and only "z" writes its
    // number, so empty containers also occur as map values.
    if (e->first == "a") {
      w.BeginArray();
      w.EndArray();
    } else if (e->first == "m") {
      w.BeginObject();
      w.EndObject();
    } else {
      w.Int(e->second);
    }
  }
  w.EndObject();
  w.Key("d");
  w.BeginArray();
  w.EndArray();
  w.Key("e");
  w.BeginObject();
  w.EndObject();
  w.Key("f");
  // Blanks between tokens must go, while the one inside "a b" must stay.
  w.Raw(R"( { "k" : [ 1 , {"q":"a b"} ] , "e":{} } )");
  w.EndObject();
}

TEST(JsonWriterTest, CompactMatchesMarshal) {
  JsonWriter w;
  writeSample(w);
  EXPECT_EQ(w.text(), R"({"a":"x","b":[1,2],"c":{"a":[],"m":{},"z":1},"d":[],"e":{},"f":{"k":[1,{"q":"a b"}],"e":{}}})");
  EXPECT_TRUE(w.status().ok());
}

TEST(JsonWriterTest, IndentMatchesMarshalIndent) {
  JsonWriter w(JsonWriter::Indent("", "  "));
  writeSample(w);
  // The raw value continues at the writer's depth: "k" sits inside "f", so it starts four spaces
  // in.
  EXPECT_EQ(w.text(), R"({
  "a": "x",
  "b": [
    1,
    2
  ],
  "c": {
    "a": [],
    "m": {},
    "z": 1
  },
  "d": [],
  "e": {},
  "f": {
    "k": [
      1,
      {
        "q": "a b"
      }
    ],
    "e": {}
  }
})");
}

TEST(JsonWriterTest, IndentWithPrefix) {
  JsonWriter w(JsonWriter::Indent(">", "\t"));
  writeSample(w);
  // The prefix follows each newline, so the opening brace has none before it.
  EXPECT_EQ(w.text(),
            "{\n>\t\"a\": \"x\",\n>\t\"b\": [\n>\t\t1,\n>\t\t2\n>\t],\n>\t\"c\": {\n>\t\t\"a\": [],\n"
            ">\t\t\"m\": {},\n>\t\t\"z\": 1\n>\t},\n>\t\"d\": [],\n>\t\"e\": {},\n>\t\"f\": {\n"
            ">\t\t\"k\": [\n>\t\t\t1,\n>\t\t\t{\n>\t\t\t\t\"q\": \"a b\"\n>\t\t\t}\n>\t\t],\n"
            ">\t\t\"e\": {}\n>\t}\n>}");
}

TEST(JsonWriterTest, ScalarsAndKeysEscaped) {
  JsonWriter w;
  w.BeginObject();
  w.Key("<k>");
  w.Bool(true);
  w.Key("n");
  w.Null();
  w.Key("big");
  // The literal must survive digit for digit; a trip through double would lose low digits and the
  // final zero.
  w.Number("12345678901234567890.50");
  w.Key("neg");
  // This value has no positive counterpart in int64_t, so formatting by negating first would
  // overflow.
  w.Int(std::numeric_limits<int64_t>::min());
  w.Key("f");
  w.Float(1e-7);
  w.EndObject();
  EXPECT_EQ(w.text(),
            R"({"\u003ck\u003e":true,"n":null,"big":12345678901234567890.50,"neg":-9223372036854775808,"f":1e-7})");
}

TEST(JsonWriterTest, RawStringWithBracketsAndEscapesUntouched) {
  std::string out;
  // Brackets, commas, colons and escaped quotes inside a string must not count as structure.
  AppendJsonIndented(&out, R"({"a":"x, [y]: {\"z\"}"})", "", "  ");
  EXPECT_EQ(out, "{\n  \"a\": \"x, [y]: {\\\"z\\\"}\"\n}");
  out.clear();
  AppendJsonCompact(&out, "[ \"a b\" ,\n 1 ]");
  EXPECT_EQ(out, R"(["a b",1])");
}

}  // namespace
}  // namespace ostcli::util
