/*
 * Feeds JSON text to the JSON and JSON Lines readers through in-memory or endless sources and
 * checks the rows and the error that come out. Table-driven tests drain a fresh reader for every
 * chunk size, so a value cut at an arbitrary byte must read the same as one held whole. The
 * remaining tests call Row and Skip by hand, where reader state between calls matters, or compare
 * the two readers with each other. Rows are compared as DebugString text, in which #1 is a number
 * and "1" is text. The source is declared before its reader throughout, because the reader keeps
 * using it.
 */
#include "readers/json_reader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "readers/internal/read_all_for_test.h"

namespace ostcli::readers {
namespace {

using internal::ChunkSizes;
using internal::DrainRows;
using internal::Drained;
using internal::EndlessSource;

// One table entry. rows holds what must come out before reading ends, so an entry that expects an
// error can still list rows.
struct Case {
  std::string name;
  std::string input;
  std::vector<std::string> rows;
  std::string err;  // empty: none; "*": any error
};

// make takes both arguments because default arguments are lost through a function pointer; the
// limit is therefore passed explicitly below.
void runCases(const std::vector<Case>& cases, std::unique_ptr<RowReader> (*make)(ByteSource*, size_t)) {
  for (const Case& c : cases) {
    for (size_t chunk : ChunkSizes()) {
      SCOPED_TRACE(c.name + " / chunk " + std::to_string(chunk));
      StringSource source(c.input, chunk);
      std::unique_ptr<RowReader> reader = make(&source, kMaxJsonDocumentBytes);
      Drained got = DrainRows(reader.get());
      // Checked for failing inputs too: this is what tells an error that drops all rows (JSON)
      // from one that keeps the earlier rows (JSON Lines).
      EXPECT_EQ(got.rows, c.rows);
      if (c.err == "*") {
        EXPECT_FALSE(got.err.empty());
      } else {
        EXPECT_EQ(got.err, c.err);
      }
      EXPECT_TRUE(reader->Fields().empty());
    }
  }
}

// Covers the clean-up in one object: 1.50 directly under the row becomes the text "1.50" with its
// last zero kept, and the null b disappears. Inside the list c and the object d, numbers stay
// numbers and nulls stay.
const char kMixedRow[] = R"({"a": 1.50, "b": null, "c": [1, null, "x"], "d": {"e": 2, "n": null}, "f": true})";
const char kMixedWant[] = R"({"a": "1.50", "c": [#1, null, "x"], "d": {"e": #2, "n": null}, "f": true})";

TEST(JsonReaderTest, Rows) {
  const std::vector<Case> cases = {
      {"kinds and clean-up", std::string("[") + kMixedRow + "]", {kMixedWant}, ""},
      {"numbers keep their literal text", R"([{"id": 123456789012345678901234567890, "e": 1e3, "l": [1.0, -0.5e-7]}])",
       {R"({"id": "123456789012345678901234567890", "e": "1e3", "l": [#1.0, #-0.5e-7]})"}, ""},
      {"numbers beyond a double keep their text",
       R"([{"a": 1e400, "l": [-2.5E+999, 1e400]}, {"b": )" + std::string(400, '9') + "}]",
       {R"({"a": "1e400", "l": [#-2.5E+999, #1e400]})", "{\"b\": \"" + std::string(400, '9') + "\"}"}, ""},
      {"a big number does not hide a syntax error after it", R"([{"a": 1e400-}])", {}, "*"},
      {"empty array", " [ ] ", {}, ""},
      {"empty input", "", {}, ""},
      {"white space only", " \n\t\r ", {}, ""},
      {"null as the whole input", "null", {}, ""},
      {"null element is an empty row", R"([null, {"a": "x"}])", {"{}", R"({"a": "x"})"}, ""},
      {"text after the array is not looked at", R"([{"a": "x"}] this is not JSON)", {R"({"a": "x"})"}, ""},
      {"repeated member: the later wins", R"([{"a": 1, "b": 2, "a": 3}])", {R"({"b": "2", "a": "3"})"}, ""},
      {"repeated member ending in null removes it", R"([{"a": 1, "a": null}])", {"{}"}, ""},
      {"repeated member in a nested object", R"([{"o": {"x": 1, "x": 2}}])", {R"({"o": {"x": #2}})"}, ""},
      {"invalid UTF-8 in strings becomes U+FFFD", "[{\"a\": \"x\xFFy\"}]", {"{\"a\": \"x\xEF\xBF\xBDy\"}"}, ""},
      {"invalid UTF-8 at the end of the input", "[{\"a\": \"x\xC3\"}]", {"{\"a\": \"x\xEF\xBF\xBD\"}"}, ""},
      {"invalid UTF-8 in a name", "[{\"\xFF" "a\": 1}]", {"{\"\xEF\xBF\xBD" "a\": \"1\"}"}, ""},
      {"valid multi-byte text", "[{\"a\": \"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}]",
       {"{\"a\": \"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}"}, ""},
      {"surrogate half written in UTF-8", "[{\"a\": \"\xED\xA0\x80\"}]",
       {"{\"a\": \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"}, ""},
      {"lone surrogate halves read as U+FFFD", R"([{"a": "x\ud800y", "b": "\udc00", "c": "\ud800\u0041", "d": "\\ud800"}])",
       {"{\"a\": \"x\xEF\xBF\xBDy\", \"b\": \"\xEF\xBF\xBD\", \"c\": \"\xEF\xBF\xBD" "A\", \"d\": \"\\\\ud800\"}"}, ""},
      {"escapes", R"([{"a": "\u00e9\n\"", "\u0062": "\ud83d\ude00"}])", {"{\"a\": \"é\\n\\\"\", \"b\": \"😀\"}"}, ""},
      {"byte order mark skipped", "\xEF\xBB\xBF[{\"a\":1}]", {R"({"a": "1"})"}, ""},
  };
  runCases(cases, NewJsonReader);
}

// In [{"a": 1}, 5] the first element is good, yet no row is expected: the first Row call checks
// the whole array before handing anything out.
TEST(JsonReaderTest, ErrorsGiveNoRowsAtAll) {
  const std::vector<Case> cases = {
      {"an object as the whole input", "{}", {}, "json: cannot read object as rows: expected a JSON array of objects"},
      {"an element that is not an object", R"([{"a": 1}, 5])", {}, "json: cannot read number as a row: a row is a JSON object"},
      {"a list element", R"([[1]])", {}, "json: cannot read array as a row: a row is a JSON object"},
      {"cut off", R"([{"a": 1}, {"b": )", {}, "unexpected EOF"},
      {"syntax error", R"([{"a": 1} x])", {}, "*"},
      {"a string as the whole input", R"("x")", {}, "json: cannot read string as rows: expected a JSON array of objects"},
  };
  runCases(cases, NewJsonReader);
}

// A well-formed array is accepted by a quick pass over its text; anything
// that pass is unsure of goes through the full check. Inputs at the edge
// of its grammar: each bad one gives an error and no rows, and each good
// one gives the rows JSON Lines gives for the same elements.
TEST(JsonReaderTest, QuickCheckAgreesWithTheFullOne) {
  // nested(3) gives "[[[]]]".
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Some of these are well-formed JSON and fail only by kind, such as [1] and [[]], whose elements
  // are not objects. The NUL byte is added as a one-character string, since inside a plain literal
  // it would end the text early.
  const std::vector<std::string> bad = {
      "[{},]", "[{}, ]", "[,{}]", "[{} {}]", "[{}", "[{\"a\":}]", "[{\"a\" 1}]", "[{\"a\":1,}]", "[{\"a\":01}]",
      "[{\"a\":1.}]", "[{\"a\":-}]", "[{\"a\":.5}]", "[{\"a\":+1}]", "[{\"a\":tru}]", "[{\"a\":nul}]",
      "[{\"a\":\"x\ty\"}]", "[{\"a\":\"x\ny\"}]", "[{\"a\":\"\\x\"}]", "[{\"a\":\"\\u12G4\"}]", "[{\"a\":\"\\u12\"}]",
      "[{\"a\":[1,]}]", "[{\"a\":{\"b\":1,}}]", "[{\"a\":1}}]", "[{\"a\":[1}]", "[{1:2}]", "[{\"a\":1]", "[1]",
      "[[]]", "[\"x\"]", "[true]", "[{\"a\":\"x" + std::string(1, '\0') + "\"}]", "[{\"a\":\"unterminated}]",
      "[{\"a\":[" + nested(20000) + "]}]",
  };
  for (const std::string& in : bad) {
    SCOPED_TRACE(in.substr(0, 40));
    StringSource source(in);
    // The temporary reader lives until the end of this statement, which is after DrainRows has
    // returned its own copies of the rows and the error.
    Drained got = DrainRows(NewJsonReader(&source, kMaxJsonDocumentBytes).get());
    EXPECT_TRUE(got.rows.empty());
    EXPECT_FALSE(got.err.empty());
  }
  // Each inner list holds the elements of one array; the same strings are also fed, one per line,
  // to the JSON Lines reader. The empty list stands for an array without elements.
  const std::vector<std::vector<std::string>> good = {
      {},
      {"null"},
      {"{}", "null", "{ }"},
      {"{\"a\":-0,\"b\":0.5,\"c\":-12.25,\"d\":123456789012345678901234567890}"},
      {"{\"a\":\"\\/\\b\\f\\n\\r\\t\\\\\\\"\\u00e9\\u0041\",\"\\u0062\":\"\"}"},
      {"{\"l\":[true,false,null,[],{},[1,[2,[3]]],{\"x\":{\"y\":[\"z\"]}}]}", "{\"a\":{}}"},
      {"{\"deep\":" + nested(60) + "}", "{\"deeper\":" + nested(100) + "}"},
      {"{\"t\":\"caf\xC3\xA9\",\"u\":\"x\xFFy\"}"},
      // Bad UTF-8 just before a quote, with more text after it in the same
      // 16 bytes: it must still be replaced.
      {"{\"u\":\"x\xFF\",\"pad\":\"" + std::string(40, 'p') + "\"}", "{\"v\":\"" + std::string(40, 'p') + "\"}"},
      {"{\"long\":\"" + std::string(1000, 'x') + "\\n" + std::string(17, 'y') + "\"}"},
  };
  for (const std::vector<std::string>& elements : good) {
    // For the elements {} and null the array text has both between brackets with a comma, and
    // lines has each followed by LF. The padding puts space, tab, CR and LF around the elements,
    // so all four kinds of JSON white space are passed over.
    std::string array = " \n[\t", lines;
    for (size_t k = 0; k < elements.size(); ++k) {
      array += (k ? " ,\r\n" : "") + elements[k];
      lines += elements[k] + "\n";
    }
    array += " ] ";
    SCOPED_TRACE(array.substr(0, 60));
    StringSource a(array), l(lines);
    Drained from_array = DrainRows(NewJsonReader(&a, kMaxJsonDocumentBytes).get());
    Drained from_lines = DrainRows(NewJsonlReader(&l, kMaxJsonDocumentBytes).get());
    EXPECT_EQ(from_array.err, "");
    EXPECT_EQ(from_array.rows, from_lines.rows);
    // Equal rows alone would also hold if both readers stopped early at the same place; the count
    // rules that out. A null element counts, as it gives an empty row.
    EXPECT_EQ(from_array.rows.size(), elements.size());
  }
}

// A row ends where its value ends, not at a line break: {"a":1}{"a":2} gives two rows, and an
// object spread over three lines gives one.
TEST(JsonlReaderTest, Rows) {
  const std::vector<Case> cases = {
      {"kinds and clean-up", std::string(kMixedRow) + "\n", {kMixedWant}, ""},
      {"one per line", "{\"a\":1}\n{\"a\":2}\n", {R"({"a": "1"})", R"({"a": "2"})"}, ""},
      {"two on one line", R"({"a":1}{"a":2})", {R"({"a": "1"})", R"({"a": "2"})"}, ""},
      {"one over three lines", "{\"a\":\n1,\n\"b\":\"x\"}", {R"({"a": "1", "b": "x"})"}, ""},
      {"null is an empty row", "null\n{\"a\":true}", {"{}", R"({"a": true})"}, ""},
      {"empty lines and CR LF", "\r\n{\"a\":1}\r\n\r\n{\"a\":2}\r\n\n", {R"({"a": "1"})", R"({"a": "2"})"}, ""},
      {"empty input", "", {}, ""},
      {"empty list and object", R"({"l": [], "o": {}})", {R"({"l": [], "o": {}})"}, ""},
      {"lone surrogate half at the very end of a line", R"({"a": "\ud800"})" "\n" R"({"a": "\ud83d\ude00"})",
       {"{\"a\": \"\xEF\xBF\xBD\"}", "{\"a\": \"\xF0\x9F\x98\x80\"}"}, ""},
      {"numbers beyond a double keep their text", "{\"a\": 1e400}\n{\"b\": [" + std::string(400, '9') + "]}",
       {R"({"a": "1e400"})", "{\"b\": [#" + std::string(400, '9') + "]}"}, ""},
      {"deep nesting", R"({"a": [[{"b": [1, {"c": null}]}]]})", {R"({"a": [[{"b": [#1, {"c": null}]}]]})"}, ""},
      {"byte order mark skipped", "\xEF\xBB\xBF{\"a\":1}", {R"({"a": "1"})"}, ""},
  };
  runCases(cases, NewJsonlReader);
}

// Reading stops at the bad value for good: after the 5 in the number case, {"a":2} never becomes a
// row. The NUL case passes the length 9 (seven bytes of object, LF, NUL), without which the string
// would stop before the NUL.
TEST(JsonlReaderTest, ErrorsAfterTheRowsBefore) {
  const std::vector<Case> cases = {
      {"last object cut off", "{\"a\":1}\n{\"a\":2}\n{\"a\":", {R"({"a": "1"})", R"({"a": "2"})"}, "unexpected EOF"},
      {"cut off inside a string", "{\"a\":1}\n{\"a\":\"xy", {R"({"a": "1"})"}, "unexpected EOF"},
      {"a list is not a row", "{\"a\":1}\n[1]\n", {R"({"a": "1"})"}, "json: cannot read array as a row: a row is a JSON object"},
      {"a number is not a row", "{\"a\":1}\n5\n{\"a\":2}", {R"({"a": "1"})"}, "json: cannot read number as a row: a row is a JSON object"},
      {"syntax error", "{\"a\":1}\n{\"a\" 1}\n", {R"({"a": "1"})"}, "invalid character '1' after object key"},
      {"a byte that starts no value", "{\"a\":1}\n\x80", {R"({"a": "1"})"},
       "invalid character '\\u0080' looking for beginning of value"},
      {"a NUL byte", std::string("{\"a\":1}\n\0", 9), {R"({"a": "1"})"},
       "invalid character '\\x00' looking for beginning of value"},
  };
  runCases(cases, NewJsonlReader);
}

TEST(JsonlReaderTest, ValuesLargerThanTheBuffer) {
  // One value far larger than the reader's first buffer, between small ones.
  std::string big(1 << 20, 'x');
  std::string input = "{\"a\":1}\n{\"big\":\"" + big + "\",\"n\":[1,2]}\n{\"a\":2}";
  // The value of over 1,048,576 bytes needs at least eleven chunks of 100,000, so it has to be put
  // together across many reads.
  StringSource source(input, 100000);
  std::unique_ptr<RowReader> reader = NewJsonlReader(&source);
  Row row;
  ASSERT_TRUE(reader->Row(&row));
  ASSERT_TRUE(reader->Row(&row));
  // Comparing the full text shows a byte lost or doubled where two chunks meet.
  EXPECT_EQ(row.Find("big")->text(), big);
  // The same Row object is used again, so this also shows that big and n are gone from it and that
  // reading went on right after the large value.
  ASSERT_TRUE(reader->Row(&row));
  EXPECT_EQ(DebugString(row), R"({"a": "2"})");
  EXPECT_FALSE(reader->Row(&row));
  EXPECT_TRUE(reader->Err().ok());
}

// Skip parses a value as fully as Row does and only discards the result, so it moves past one
// object and rejects anything that could not be a row.
TEST(JsonlReaderTest, SkipChecksTheValue) {
  StringSource source("{\"a\":1} {\"a\":2} 7 {\"a\":3}");
  std::unique_ptr<RowReader> reader = NewJsonlReader(&source);
  EXPECT_TRUE(reader->Skip());
  Row row;
  ASSERT_TRUE(reader->Row(&row));
  EXPECT_EQ(DebugString(row), R"({"a": "2"})");
  // The 7 is valid JSON but not an object. A false from Skip can also mean the end of input, which
  // is why Err is checked next.
  EXPECT_FALSE(reader->Skip());
  EXPECT_FALSE(reader->Err().ok());
}

// Nesting deeper than any stack takes (the parser recurses) is an error,
// valid or not, as is nesting past Go's limit of 10,000 levels.
TEST(JsonReadersTest, DeepNestingIsAnError) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string objects;
  for (int i = 0; i < 25000; ++i) objects += "{\"a\":";
  // The second input has no closing brackets, so the depth error must come before the end of the
  // input is noticed; otherwise it would read "unexpected EOF".
  runCases({{"25,000 levels, valid", "[{\"a\":" + nested(25000) + "}]", {}, "invalid character '[' exceeded max depth"},
            {"25,000 levels, cut off", "[{\"a\":" + std::string(25000, '['), {}, "invalid character '[' exceeded max depth"}},
           NewJsonReader);
  // The first JSON Lines input keeps its opening row, because the depth is counted within one
  // value and the error belongs to the second.
  runCases({{"25,000 objects", "{\"a\":1}\n" + objects, {R"({"a": "1"})"}, "invalid character '{' exceeded max depth"},
            {"25,000 arrays", "{\"a\":" + nested(25000) + "}", {}, "invalid character '[' exceeded max depth"}},
           NewJsonlReader);
  // Within the limit, rows come through.
  StringSource ok("[{\"a\":" + nested(9998) + "}]");
  // The outer array and its object add two levels to the 9,998 lists, which makes exactly 10,000.
  std::unique_ptr<RowReader> reader = NewJsonReader(&ok);
  Row row;
  EXPECT_TRUE(reader->Row(&row));
  EXPECT_TRUE(reader->Err().ok());
}

// Endless input (as /dev/zero) or a value past the limit ends reading with
// an error naming the limit instead of taking all memory.
TEST(JsonReadersTest, AValueHasALimit) {
  // 1 MiB instead of the default keeps the test small, and the expected message shows that the
  // limit in force is the one printed.
  constexpr size_t kLimit = size_t{1} << 20;
  const std::string kTooLarge = "json: value larger than 1 MiB, the limit of one JSON document";
  struct Endless {
    const char* name;
    std::unique_ptr<RowReader> (*make)(ByteSource*, size_t);
    std::string prefix;
    char fill;
    std::string err;
  } cases[] = {
      {"json, zeros", NewJsonReader, "", '\0', "invalid character '\\x00' looking for beginning of value"},
      {"jsonl, zeros", NewJsonlReader, "", '\0', "invalid character '\\x00' looking for beginning of value"},
      {"json, an array that never ends", NewJsonReader, "[", ' ', kTooLarge},
      {"json, a string that never ends", NewJsonReader, "[\"", 'x', kTooLarge},
      {"jsonl, a string that never ends", NewJsonlReader, "{\"a\":1}{\"a\":\"", 'x', kTooLarge},
  };
  // The zero inputs fail at their first byte, since NUL cannot begin a value, and never get near
  // the limit. The others stay valid as far as they go, so only the limit can end them.
  for (const Endless& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessSource source(c.prefix, c.fill);
    std::unique_ptr<RowReader> reader = c.make(&source, kLimit);
    // The source never reports an end, so this returns only if the reader stops by itself. Just
    // the error is compared, as the last case gives a row first.
    Drained got = DrainRows(reader.get());
    EXPECT_EQ(got.err, c.err);
  }
  // Known sizes are refused before reading.
  StringSource big("[" + std::string(kLimit, ' ') + "]");
  // With its two brackets the text is 1,048,578 bytes, two more than the limit, although it is a
  // valid empty array.
  std::unique_ptr<RowReader> reader = NewJsonReader(&big, kLimit);
  EXPECT_EQ(DrainRows(reader.get()).err, kTooLarge);
}

// Starting with Skip shows that it, too, opens the array when no row has been asked for yet. Each
// call then uses up one element, whichever of the two it is.
TEST(JsonReaderTest, SkipAndRowShareThePosition) {
  StringSource source(R"([{"a":1},{"a":2},{"a":3}])");
  std::unique_ptr<RowReader> reader = NewJsonReader(&source);
  EXPECT_TRUE(reader->Skip());
  Row row;
  ASSERT_TRUE(reader->Row(&row));
  EXPECT_EQ(DebugString(row), R"({"a": "2"})");
  EXPECT_TRUE(reader->Skip());
  // All three elements are used up, so this false means the end, and Err stays ok.
  EXPECT_FALSE(reader->Skip());
  EXPECT_TRUE(reader->Err().ok());
}

}  // namespace
}  // namespace ostcli::readers
