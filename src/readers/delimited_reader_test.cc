/*
 * Checks the CSV, TSV and pipe-separated readers from end to end: bytes go in through a
 * ByteSource, and the rows plus the final error text come out. The table-driven tests hand their
 * cases to runCases, which repeats them over several chunk sizes, so a result must not depend on
 * where one read ends and the next begins. Inputs that fail while the header is read are tested
 * apart, because runCases needs a reader that was made. The tests share no state, and a source is
 * declared before the reader that pulls from it, since it has to outlive that reader.
 */
#include "readers/delimited_reader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "readers/format.h"
#include "readers/internal/read_all_for_test.h"

namespace ostcli::readers {
namespace {

using internal::ChunkSizes;
using internal::DrainRows;
using internal::Drained;
using internal::EndlessSource;

struct Case {
  std::string name;
  std::string input;
  // Expected rows in input order, in the text form DebugString gives; rows read before an error
  // are listed too.
  std::vector<std::string> rows;
  // Expected error text once reading has stopped; empty means a clean end of input.
  std::string err;
};

// Runs every case at every chunk size through make(source).
template <class Make>
void runCases(const std::vector<Case>& cases, Make make) {
  for (const Case& c : cases) {
    for (size_t chunk : ChunkSizes()) {
      // The checks sit in one shared loop, so without this trace a failure would not tell which
      // case and chunk size it belongs to.
      SCOPED_TRACE(c.name + " / chunk " + std::to_string(chunk));
      // Reading uses up the source, so each round needs a fresh one.
      StringSource source(c.input, chunk);
      Result<std::unique_ptr<RowReader>> reader = make(&source);
      // A failed ASSERT returns from runCases and drops the remaining cases; it also keeps
      // reader->get() below from running on an error.
      ASSERT_TRUE(reader.ok()) << reader.error().Text();
      Drained got = DrainRows(reader->get());
      EXPECT_EQ(got.rows, c.rows);
      EXPECT_EQ(got.err, c.err);
    }
  }
}

TEST(CsvReaderTest, Rows) {
  const std::vector<Case> cases = {
      {"plain", "a,b\n1,2\n", {R"({"a": "1", "b": "2"})"}, ""},
      {"no final line feed", "a,b\n1,2", {R"({"a": "1", "b": "2"})"}, ""},
      {"CR LF", "a,b\r\n1,2\r\n", {R"({"a": "1", "b": "2"})"}, ""},
      {"CR before the end", "a,b\n1,2\r", {R"({"a": "1", "b": "2"})"}, ""},
      {"bare CR inside a value stays", "a,b\n1,x\ry\n", {R"({"a": "1", "b": "x\ry"})"}, ""},
      {"empty lines are skipped", "a,b\n\n1,2\n\r\n\n3,4\n",
       {R"({"a": "1", "b": "2"})", R"({"a": "3", "b": "4"})"}, ""},
      {"quoting", "a,b\n\"a\"\"b\",\"c,d\"\n", {R"({"a": "a\"b", "b": "c,d"})"}, ""},
      {"quoted line break, CR LF inside read as LF", "a,b\n1,\"x\r\ny\"\n", {R"({"a": "1", "b": "x\ny"})"}, ""},
      {"leading spaces stay", "a,b\n 1, 2\n", {R"({"a": " 1", "b": " 2"})"}, ""},
      {"empty values are empty text", "a,b,c\n7,,\"\"\n", {R"({"a": "7", "b": "", "c": ""})"}, ""},
      {"header only", "a,b\n", {}, ""},
      {"repeated header name: later column wins", "a,b,a\n1,2,3\n", {R"({"a": "3", "b": "2"})"}, ""},
      // One byte order mark at the start is skipped (it is no part of the
      // first name); a second one is text.
      {"byte order mark skipped", "\xEF\xBB\xBF" "a,b\n1,2\n", {R"({"a": "1", "b": "2"})"}, ""},
      {"only one byte order mark skipped", "\xEF\xBB\xBF\xEF\xBB\xBF" "a,b\n1,2\n",
       {R"({"\ufeffa": "1", "b": "2"})"}, ""},
      {"byte order mark alone", "\xEF\xBB\xBF" "a\n", {}, ""},
  };
  // The lambda is needed because NewCsvReader has a second, defaulted parameter, and default
  // arguments are lost when a function is passed by pointer.
  runCases(cases, [](ByteSource* s) { return NewCsvReader(s); });
}

TEST(CsvReaderTest, Errors) {
  const std::vector<Case> cases = {
      {"too many fields, line counts the quoted line break", "a,b\n1,\"x\ny\"\n3,4,5\n5,6\n",
       {R"({"a": "1", "b": "x\ny"})"}, "record on line 4: wrong number of fields"},
      {"too few fields after a multi-line header", "a,\"b\nc\"\n1,2\n3\n", {R"({"a": "1", "b\nc": "2"})"},
       "record on line 4: wrong number of fields"},
      {"bare quote", "a,b\n1,x\"y\n", {}, "parse error on line 2, column 4: bare \" in non-quoted-field"},
      {"text after a closing quote", "a,b\n\"x\"y,2\n", {},
       "parse error on line 2, column 3: extraneous or missing \" in quoted-field"},
      {"blank after a closing quote", "a,b\n1,\"x\" \n", {},
       "parse error on line 2, column 5: extraneous or missing \" in quoted-field"},
      {"input ends inside quotes", "a,b\n\"abc", {},
       "parse error on line 2, column 5: extraneous or missing \" in quoted-field"},
      {"input ends inside quotes on a later line", "a,b\n1,\"x\ny", {},
       "record on line 2; parse error on line 3, column 2: extraneous or missing \" in quoted-field"},
      {"bare quote on the record's second line", "a,b\n\"x\ny\",z\"q\n", {},
       "record on line 2; parse error on line 3, column 5: bare \" in non-quoted-field"},
      {"extraneous quote on the record's second line", "a,b\n\"x\ny\"q,1\n", {},
       "record on line 2; parse error on line 3, column 2: extraneous or missing \" in quoted-field"},
      {"rows before the error are returned", "a\n1\n2\n\"3\n", {R"({"a": "1"})", R"({"a": "2"})"},
       "parse error on line 4, column 4: extraneous or missing \" in quoted-field"},
  };
  runCases(cases, [](ByteSource* s) { return NewCsvReader(s); });
}

// The factory turns empty_is_null on. Row then skips an empty value before it touches the slot,
// which is why a,a with the values 1 and empty keeps a = 1 instead of overwriting it.
TEST(CsvReaderTest, FactoryLeavesEmptyValuesOut) {
  const std::vector<Case> cases = {
      {"empty middle value", "id,name,price\n7,,3\n", {R"({"id": "7", "price": "3"})"}, ""},
      {"empty quoted value", "a,b\n\"\",1\n", {R"({"b": "1"})"}, ""},
      {"repeated name: an empty later column keeps the earlier value", "a,a\n1,\n", {R"({"a": "1"})"}, ""},
  };
  runCases(cases, [](ByteSource* s) { return NewRowReader(s, Type::kCsv); });
}

TEST(CsvReaderTest, ConstructorErrors) {
  struct Bad {
    std::string name, input, err;
  };
  const Bad cases[] = {
      {"empty input", "", "EOF"},
      {"only blank lines", "\n\r\n\n", "EOF"},
      {"header ends inside quotes", "a,\"b\n", "parse error on line 1, column 6: extraneous or missing \" in quoted-field"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource source(c.input);
    Result<std::unique_ptr<RowReader>> reader = NewCsvReader(&source);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().Text(), c.err);
  }
  StringSource empty("");
  // Callers tell an empty input from other failures with Is, so the error has to match
  // EndOfInput() itself and not just share its text.
  EXPECT_TRUE(NewCsvReader(&empty).error().Is(EndOfInput()));
}

TEST(CsvReaderTest, LongLinesHaveNoLimit) {
  // 300,000 bytes is more than the 256 KiB the parser passes to its InputBuffer, so one line
  // cannot fit in that size.
  std::string big(300000, 'x');
  StringSource source("a,b\n1," + big + "\n2,\"" + big + "\n" + big + "\"\n");
  auto reader = NewCsvReader(&source);
  ASSERT_TRUE(reader.ok());
  Row row;
  ASSERT_TRUE((*reader)->Row(&row));
  EXPECT_EQ(row.Find("b")->text(), big);
  ASSERT_TRUE((*reader)->Row(&row));
  EXPECT_EQ(row.Find("b")->text(), big + "\n" + big);
  EXPECT_FALSE((*reader)->Row(&row));
  // Row returns false both at the end and on an error; only Err tells them apart.
  EXPECT_TRUE((*reader)->Err().ok());
}

TEST(CsvReaderTest, ARecordHasALimit) {
  const CsvOptions one_mib{.max_record_bytes = size_t{1} << 20};
  {
    // No line feed ever comes, so the limit is hit while the header is read and the constructor
    // itself fails.
    EndlessSource zeros("", '\0');
    auto reader = NewCsvReader(&zeros, one_mib);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().Text(), "record on line 1: larger than 1 MiB, the limit of one CSV record");
  }
  {
    // A quoted field that never ends, over many lines.
    EndlessSource lines("a,b\n1,2\n3,\"", '\n');
    // Here each line is empty and only the joined record grows, by one line feed per line. It
    // passes the limit because readLine adds the size of rec_ to the bytes it has scanned.
    auto reader = NewCsvReader(&lines, one_mib);
    ASSERT_TRUE(reader.ok());
    Drained got = DrainRows(reader->get());
    EXPECT_EQ(got.rows, std::vector<std::string>{R"({"a": "1", "b": "2"})"});
    // The number is the line where the record starts, not the line reached when the limit was
    // passed.
    EXPECT_EQ(got.err, "record on line 3: larger than 1 MiB, the limit of one CSV record");
  }
  {
    // Just under the limit is read.
    std::string big((size_t{1} << 20) - 100, 'x');
    StringSource source("a\n" + big + "\n");
    auto reader = NewCsvReader(&source, one_mib);
    ASSERT_TRUE(reader.ok());
    Drained got = DrainRows(reader->get());
    EXPECT_EQ(got.rows.size(), 1u);
    EXPECT_EQ(got.err, "");
  }
}

TEST(CsvReaderTest, FieldsSkipAndRowFields) {
  StringSource source("a,b,a\n1,2,3\n4,5,6\n7,8\n");
  auto reader = NewCsvReader(&source);
  ASSERT_TRUE(reader.ok());
  RowReader& r = **reader;
  const std::vector<std::string> header = {"a", "b", "a"};
  EXPECT_EQ(r.Fields(), header);
  // Skip parses the record 1,2,3 and drops it, so the next Row sees 4,5,6.
  EXPECT_TRUE(r.Skip());
  Row row;
  ASSERT_TRUE(r.Row(&row));
  // Both columns named a write to one slot, so 6 replaces 4, while Fields and RowFields still list
  // the name twice.
  EXPECT_EQ(DebugString(row), R"({"a": "6", "b": "5"})");
  EXPECT_EQ(r.RowFields(), header);
  // Skip stops where Row would, with the same error.
  EXPECT_FALSE(r.Skip());
  // Skip runs the same parse and field count check as Row, so the short record 7,8 fails here too.
  EXPECT_EQ(r.Err().error().Text(), "record on line 4: wrong number of fields");
}

TEST(TsvReaderTest, Rows) {
  const std::string long_line(70000, 'x');
  // Only a value that is exactly \N is the null marker. A value with two backslashes before the N
  // is kept as it is, and the expected text shows it with each backslash escaped.
  const std::vector<Case> cases = {
      {"plain", "a\tb\n1\t2\n", {R"({"a": "1", "b": "2"})"}, ""},
      {"CR LF and no final line feed", "a\tb\r\n1\t2\r\n3\t4\r", {R"({"a": "1", "b": "2"})", R"({"a": "3", "b": "4"})"}, ""},
      {"empty values and the null marker are empty text", "id\tname\tprice\n7\t\t3\n\\N\t\\\\N\tN\n",
       {R"({"id": "7", "name": "", "price": "3"})", R"({"id": "", "name": "\\\\N", "price": "N"})"}, ""},
      {"fewer columns: missing fields absent; extra ignored", "a\tb\tc\n1\n1\t2\t3\t4\n",
       {R"({"a": "1"})", R"({"a": "1", "b": "2", "c": "3"})"}, ""},
      {"an empty line is a row with one empty column", "a\tb\n\n1\t2\n", {R"({"a": ""})", R"({"a": "1", "b": "2"})"}, ""},
      {"quotes are plain text", "a\tb\n\"x\t\"y\n", {R"({"a": "\"x", "b": "\"y"})"}, ""},
      {"repeated header name", "a\tb\ta\n1\t2\t3\n", {R"({"a": "3", "b": "2"})"}, ""},
      // The rows after a line too long must not be lost silently.
      {"a line over the limit is an error", "a\tb\n1\t2\n" + long_line + "\n3\t4\n",
       {R"({"a": "1", "b": "2"})"}, "line too long: more than 65536 bytes"},
      {"byte order mark skipped", "\xEF\xBB\xBF" "a\tb\n1\t2\n", {R"({"a": "1", "b": "2"})"}, ""},
  };
  runCases(cases, [](ByteSource* s) { return NewTsvReader(s); });
}

TEST(PipeReaderTest, Rows) {
  const std::string long_line(70000, 'x');
  // An empty line counts as one empty column, so it is a row under a one-column header and a count
  // error under a wider one.
  const std::vector<Case> cases = {
      {"plain, empty values kept", "id|name|price\n7||3\n", {R"({"id": "7", "name": "", "price": "3"})"}, ""},
      {"CR LF", "a|b\r\n1|2\r\n", {R"({"a": "1", "b": "2"})"}, ""},
      {"wrong count", "a|b|c\n1|2|3\n1|2\n", {R"({"a": "1", "b": "2", "c": "3"})"}, "got 2 fields, expected 3"},
      {"empty line under a wider header", "a|b\n\n", {}, "got 1 fields, expected 2"},
      {"empty line under a one-column header", "a\n\n1\n", {R"({"a": ""})", R"({"a": "1"})"}, ""},
      {"repeated header name", "a|b|a\n1|2|3\n", {R"({"a": "3", "b": "2"})"}, ""},
      {"a line over the limit is an error", "a|b\n1|2\n" + long_line + "\n3|4\n", {R"({"a": "1", "b": "2"})"},
       "line too long: more than 65536 bytes"},
      {"byte order mark skipped", "\xEF\xBB\xBF" "a|b\n1|2\n", {R"({"a": "1", "b": "2"})"}, ""},
  };
  runCases(cases, [](ByteSource* s) { return NewPipeReader(s); });
}

TEST(LineScannerTest, LimitIsSixtyFiveThousandFiveHundredThirtySixBytesWithTheLineFeed) {
  struct Limit {
    std::string name;
    std::string input;
    size_t rows;  // rows read by the pipe reader before it stops
    bool error;
  };
  // 65,535 bytes, so that adding the line feed gives exactly kMaxLineBytes.
  const std::string fits(kMaxLineBytes - 1, 'x');
  // The accepted lines with a line end total 65,536 bytes: 65,535 + LF, or 65,534 + CR LF. At the
  // end of input there is no line feed, yet 65,536 bytes are still refused and 65,535 is the most
  // that fits.
  const Limit cases[] = {
      {"65535 bytes and LF", "a\n" + fits + "\n", 1, false},
      {"65536 bytes and LF", "a\n" + fits + "x\n", 0, true},
      {"65535 bytes at the end", "a\n" + fits, 1, false},
      {"65536 bytes at the end", "a\n" + fits + "x", 0, true},
      {"65534 bytes, CR LF", "a\n" + fits.substr(1) + "\r\n", 1, false},
  };
  for (const Limit& c : cases) {
    for (size_t chunk : ChunkSizes()) {
      SCOPED_TRACE(c.name + " / chunk " + std::to_string(chunk));
      // Chunk size 1 becomes 4096 here, so that these inputs of about 64 KiB are not fed byte by
      // byte.
      StringSource source(c.input, chunk == 1 ? 4096 : chunk);
      auto reader = NewPipeReader(&source);
      ASSERT_TRUE(reader.ok());
      Drained got = DrainRows(reader->get());
      EXPECT_EQ(got.rows.size(), c.rows);
      EXPECT_EQ(!got.err.empty(), c.error) << got.err;
    }
  }
}

TEST(LineReadersTest, EmptyInputFailsTheConstructor) {
  // Both functions have the same signature, which lets the list deduce one pointer type;
  // NewCsvReader takes a second parameter and could not join it.
  for (auto make : {NewTsvReader, NewPipeReader}) {
    StringSource source("");
    Result<std::unique_ptr<RowReader>> reader = make(&source);
    ASSERT_FALSE(reader.ok());
    EXPECT_TRUE(reader.error().Is(EndOfInput()));
  }
}

// A source whose reads fail after the given bytes.
class FailingSource : public ByteSource {
 public:
  explicit FailingSource(std::string data) : data_(std::move(data)) {}
  // The first call hands out the data and later calls fail, so a reader never sees the 0 that
  // marks a normal end. The data must fit in the first read, because anything past n is not handed
  // out later.
  Result<size_t> Read(char* buf, size_t n) override {
    if (done_) return Error::New("read x: input/output error");
    size_t take = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), take);
    done_ = true;
    return take;
  }

 private:
  std::string data_;
  bool done_ = false;
};

TEST(DelimitedReadersTest, ReadFailures) {
  struct Fail {
    std::string name;
    // A plain function pointer, so the CSV entry has to be a lambda without captures, which
    // converts to it.
    Result<std::unique_ptr<RowReader>> (*make)(ByteSource*);
    std::string err;
  };
  const Fail cases[] = {
      {"csv reports it", [](ByteSource* s) { return NewCsvReader(s); }, "read x: input/output error"},
      {"tsv reports it", NewTsvReader, "read x: input/output error"},
      {"pipe reports it", NewPipeReader, "read x: input/output error"},
  };
  for (const Fail& c : cases) {
    SCOPED_TRACE(c.name);
    // Each input breaks off inside its third line, after the 3. The reader must report the read
    // error and not take that piece for a row: in CSV it would otherwise show up as a wrong number
    // of fields.
    FailingSource source(c.name.substr(0, 3) == "tsv" ? "a\tb\n1\t2\n3" : c.name.substr(0, 3) == "csv" ? "a,b\n1,2\n3" : "a|b\n1|2\n3");
    auto reader = c.make(&source);
    // The header arrives with the first, successful read, so the failure shows only while rows are
    // read.
    ASSERT_TRUE(reader.ok());
    Drained got = DrainRows(reader->get());
    EXPECT_EQ(got.rows.size(), 1u);
    EXPECT_EQ(got.err, c.err);
  }
}

}  // namespace
}  // namespace ostcli::readers
