/*
 * Checks format detection and the reader factory, then the promises about rows that the readers of
 * all formats share. Detection is tried on names, paths, in-memory text, real files and a FIFO,
 * the last to show that sniffing loses no input. The factory tests run small inputs through
 * NewRowReader and compare the rows as text, including the effect of the order of options.
 */
#include "readers/format.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <cstdio>
#include <fstream>

#include "readers/internal/read_all_for_test.h"
#include "readers/transforms.h"
#include "testutil/temp_dir.h"

namespace ostcli::readers {
namespace {

using internal::DrainRows;

TEST(FormatTest, TypeFromString) {
  // kUnknown is missing from this round trip because its name does not parse back; "unknown" is
  // among the bad names below.
  for (Type t : {Type::kCsv, Type::kGpf, Type::kTsv, Type::kJson, Type::kPipe, Type::kJsonl}) {
    Result<Type> got = TypeFromString(ToString(t));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, t);
  }
  for (std::string bad : {"CSV", "", "unknown", "xml", " csv"}) {
    SCOPED_TRACE(bad);
    Result<Type> got = TypeFromString(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), "unknown Type: " + bad);
  }
}

TEST(FormatTest, TypeFromPath) {
  // Just the last dot counts, and only if no slash follows. A host name such as "h.csv" is
  // therefore no extension, while the bare name ".csv" is one, and case matters.
  const std::pair<std::string, Type> cases[] = {
      {"items.csv", Type::kCsv},        {"a/b/items.tsv", Type::kTsv},     {"x.json", Type::kJson},
      {"items.CSV", Type::kUnknown},    {"items.tar.csv", Type::kCsv},     {"dir.csv/items", Type::kUnknown},
      {"items.", Type::kUnknown},       {"items", Type::kUnknown},         {"items.jsonl", Type::kUnknown},
      {"items.txt", Type::kUnknown},    {"feed.xml", Type::kUnknown},      {".csv", Type::kCsv},
      {"http://h/x.json", Type::kJson}, {"http://h.csv/x", Type::kUnknown},
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(TypeFromPath(path), want);
  }
}

TEST(FormatTest, JsonTypeFromReader) {
  struct Case {
    std::string name, input;
    Type want;
    std::string err;
  };
  // Scalars are checked for syntax up to their end and no further: "12abc" passes as the number
  // 12, and "1e400" passes although no double can hold it. Literals and strings that are cut off
  // fail, since their token is incomplete. For an array or object the opening character is enough,
  // so broken content after it goes unnoticed here.
  const Case cases[] = {
      {"array", " \n[{}]", Type::kJson, ""},
      {"object", "\t{\"a\":1}", Type::kJsonl, ""},
      {"one object over many lines", "{\n\"a\":\n1\n}\n", Type::kJsonl, ""},
      {"only the first token counts", "[ this is not JSON", Type::kJson, ""},
      {"number", "12", Type::kUnknown, ""},
      {"number followed by text", "12abc", Type::kUnknown, ""},
      {"number beyond a double", "1e400", Type::kUnknown, ""},
      {"string", "\"x\" y", Type::kUnknown, ""},
      {"literal", "true", Type::kUnknown, ""},
      {"null", "null", Type::kUnknown, ""},
      {"empty", "", Type::kUnknown, "could not determine type: EOF"},
      {"white space only", " \r\n\t ", Type::kUnknown, "could not determine type: EOF"},
      // One byte order mark is skipped, as by the readers; a second is not.
      {"byte order mark", "\xEF\xBB\xBF{}", Type::kJsonl, ""},
      {"two byte order marks", "\xEF\xBB\xBF\xEF\xBB\xBF[]", Type::kUnknown,
       "could not determine type: invalid character '\xC3\xAF' looking for beginning of value"},
      {"a byte above 0x7F", "\x80", Type::kUnknown,
       "could not determine type: invalid character '\\u0080' looking for beginning of value"},
      {"closing bracket", "]", Type::kUnknown, "could not determine type: invalid character ']' looking for beginning of value"},
      {"cut-off string", "\"abc", Type::kUnknown, "could not determine type: unexpected EOF"},
      {"cut-off literal", "tru", Type::kUnknown, "could not determine type: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource source(c.input);
    Result<Type> got = JsonTypeFromReader(&source);
    // The wanted type is compared for successful cases alone; in the error cases it is a filler.
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

// Writes content to a file of dir and returns its path.
std::string writeIn(const testutil::TempDir& dir, const std::string& name, const std::string& content) {
  testutil::WriteFile(dir.Join(name), content);
  return dir.Join(name);
}

TEST(FormatTest, DetectType) {
  testutil::TempDir dir;
  EXPECT_EQ(*DetectType(writeIn(dir, "a.csv", "whatever")), Type::kCsv);
  // The content is a valid array, but it is not consulted because the extension is not .json.
  EXPECT_EQ(*DetectType(writeIn(dir, "a.txt", "[1]")), Type::kUnknown);
  EXPECT_EQ(*DetectType(writeIn(dir, "arr.json", "  [1]")), Type::kJson);
  EXPECT_EQ(*DetectType(writeIn(dir, "lines.json", "{\"a\":1}\n{\"a\":2}")), Type::kJsonl);
  // A lone number is valid JSON but fits neither row format, so the type is unknown without an
  // error.
  EXPECT_EQ(*DetectType(writeIn(dir, "num.json", "5")), Type::kUnknown);
  // Files other than .json are never opened.
  EXPECT_EQ(*DetectType(dir.path() + "/missing.csv"), Type::kCsv);
  Result<Type> missing = DetectType(dir.path() + "/missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            "could not determine type: open " + dir.path() + "/missing.json: no such file or directory");
  Result<Type> empty = DetectType(writeIn(dir, "empty.json", ""));
  ASSERT_FALSE(empty.ok());
  // Is() must find the end-of-input cause beneath the "could not determine type" prefix.
  EXPECT_TRUE(empty.error().Is(EndOfInput()));
}

// A FIFO can be read once: the format is sniffed from the same stream the
// rows are read from, so no row is lost to the sniff.
TEST(FormatTest, DetectTypeFromSourceReadsOnce) {
  testutil::TempDir dir;
  const std::string fifo = dir.path() + "/f.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing waits until a reader opens the other end, so the writer needs its
  // own thread; on this one the test would hang before reaching Open.
  std::thread writer([&] {
    // The temporary stream closes at the end of the statement, which gives the reading side its
    // end of input.
    std::ofstream(fifo) << "{\"a\":1}\n{\"a\":2}\n";
  });
  Result<std::unique_ptr<FileSource>> file = FileSource::Open(fifo);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  RewindableSource source(file->get());
  Result<Type> type = DetectTypeFromSource(fifo, &source);
  ASSERT_TRUE(type.ok()) << type.error().Text();
  EXPECT_EQ(*type, Type::kJsonl);
  // The rows are read through the same RewindableSource, not the file beneath it, because the
  // sniffed bytes have already left the FIFO.
  auto reader = NewRowReader(&source, *type);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(DrainRows(reader->get()).rows, (std::vector<std::string>{R"({"a": "1"})", R"({"a": "2"})"}));
  // The thread uses fifo by reference and must be joined before it is destroyed, or the program
  // terminates.
  writer.join();

  // Rewinding hands out every byte again, whatever the chunks.
  for (size_t chunk : internal::ChunkSizes()) {
    // The blank before the bracket belongs to what the sniff consumes. The chunk size varies how
    // much has been read by the time of the rewind.
    StringSource text(" [{\"a\": \"x\"}, {\"a\": \"y\"}]", chunk);
    RewindableSource again(&text);
    ASSERT_EQ(DetectTypeFromSource("x.json", &again).value(), Type::kJson);
    auto rows = NewRowReader(&again, Type::kJson);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(DrainRows(rows->get()).rows.size(), 2u) << chunk;
  }
  // Other paths are not read at all.
  StringSource untouched("x");
  RewindableSource csv(&untouched);
  EXPECT_EQ(DetectTypeFromSource("a.csv", &csv).value(), Type::kCsv);
  char c;
  // The single byte of the source is still there to be read, which shows that detection by the
  // .csv extension took nothing.
  EXPECT_EQ(csv.Read(&c, 1).value(), 1u);
}

TEST(FormatTest, FactoryBuildsEachFormat) {
  struct Case {
    Type type;
    std::string input;
    std::vector<std::string> rows;
  };
  // The first three inputs all have an empty second value. CSV drops the field b, while TSV and
  // pipe keep it as an empty string.
  const Case cases[] = {
      {Type::kCsv, "a,b\n1,\n", {R"({"a": "1"})"}},
      {Type::kTsv, "a\tb\n1\t\n", {R"({"a": "1", "b": ""})"}},
      {Type::kPipe, "a|b\n1|\n", {R"({"a": "1", "b": ""})"}},
      {Type::kJson, R"([{"a": 1}])", {R"({"a": "1"})"}},
      {Type::kJsonl, R"({"a": 1})", {R"({"a": "1"})"}},
      {Type::kGpf, "<rss><channel><item><a>1</a></item></channel></rss>", {R"({"a": "1"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ToString(c.type)));
    StringSource source(c.input);
    auto reader = NewRowReader(&source, c.type);
    ASSERT_TRUE(reader.ok()) << reader.error().Text();
    EXPECT_EQ(DrainRows(reader->get()).rows, c.rows);
  }
  StringSource source("a\n");
  auto none = NewRowReader(&source, Type::kUnknown);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no row reader for format: unknown");
  // With no header line to read, the CSV reader already fails when it is built, and the factory
  // passes that error on without a prefix.
  StringSource empty("");
  auto failed = NewRowReader(&empty, Type::kCsv);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "EOF");
}

// An option that records the order in which the factory applies options.
Opt tagging(std::vector<std::string>* log, std::string tag) {
  // The reader is handed back unwrapped, so the tag has no effect on rows. The log is held by
  // pointer and must outlive the option.
  return [log, tag](std::unique_ptr<RowReader> inner) {
    log->push_back(tag);
    return inner;
  };
}

TEST(FormatTest, FactoryAppliesOptionsInOrder) {
  std::vector<std::string> log;
  StringSource source("a,b,c\n1,2,3\n");
  // Drop b, then rename a to b: if the options ran the other way, the drop
  // would remove the renamed field.
  auto reader = NewRowReader(&source, Type::kCsv,
                             {tagging(&log, "first"), DropFieldsOpt({"b"}), RenameFieldsOpt({{"a", "b"}}),
                              tagging(&log, "last")});
  ASSERT_TRUE(reader.ok());
  // The log is complete before any row is read, since options are applied while the reader is
  // being built.
  EXPECT_EQ(log, (std::vector<std::string>{"first", "last"}));
  // Column b with value 2 is dropped first, then a becomes b and keeps its value 1. The row lists
  // c before b, whereas Fields() below gives b before c.
  EXPECT_EQ(DrainRows(reader->get()).rows, std::vector<std::string>{R"({"c": "3", "b": "1"})"});
  EXPECT_EQ((*reader)->Fields(), (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace ostcli::readers

namespace ostcli::readers {
namespace {

// The row contract, for every format: rows moved out stay intact while
// reading goes on; the caller's row is emptied by a false result; the
// field list of the last row is gone after it.
TEST(RowContractTest, EveryFormat) {
  // Every input describes the same three rows, so one set of expectations serves all formats.
  struct Case {
    Type type;
    std::string input;
  };
  const Case cases[] = {
      {Type::kCsv, "a,b\n1,x\n2,y\n3,z\n"},
      {Type::kTsv, "a\tb\n1\tx\n2\ty\n3\tz\n"},
      {Type::kPipe, "a|b\n1|x\n2|y\n3|z\n"},
      {Type::kJson, R"([{"a":1,"b":"x"},{"a":2,"b":"y"},{"a":3,"b":"z"}])"},
      {Type::kJsonl, R"({"a":1,"b":"x"} {"a":2,"b":"y"} {"a":3,"b":"z"})"},
      {Type::kGpf, "<feed><entry><a>1</a><b>x</b></entry><entry><a>2</a><b>y</b></entry>"
                   "<entry><a>3</a><b>z</b></entry></feed>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(ToString(c.type)));
    StringSource source(c.input);
    auto reader = NewRowReader(&source, c.type);
    ASSERT_TRUE(reader.ok());
    std::vector<Row> kept;
    Row row;
    while ((*reader)->Row(&row)) {
      // For the two JSON formats the field list is not compared during reading; that it is empty
      // after the last row is checked for them as well.
      if (c.type != Type::kJson && c.type != Type::kJsonl) {
        EXPECT_EQ((*reader)->RowFields(), (std::vector<std::string>{"a", "b"}));
      }
      // The row is moved out and the same object is passed in again, now with a stray field. The
      // next call must replace that content instead of adding to it.
      kept.push_back(std::move(row));
      row.Append("left over").SetText("must go");  // the reader replaces this
    }
    // The stray field was added once more after the third row, so an empty row here shows that the
    // final false result cleared it.
    EXPECT_TRUE(row.empty());
    EXPECT_TRUE((*reader)->RowFields().empty());
    EXPECT_TRUE((*reader)->Err().ok());
    ASSERT_EQ(kept.size(), 3u);
    // The first row is compared after all the later reads. If its values still pointed into memory
    // the reader reuses, they would have changed by now.
    EXPECT_EQ(DebugString(kept[0]), R"({"a": "1", "b": "x"})");
    EXPECT_EQ(DebugString(kept[2]), R"({"a": "3", "b": "z"})");
  }
}

}  // namespace
}  // namespace ostcli::readers
