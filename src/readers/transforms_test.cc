/*
 * Checks the row transforms: readers that wrap another reader to drop fields, rename them or stop
 * after a number of rows. Many cases go in as option texts, which TransformOpts turns into options
 * for the reader factory, and the rows are then drained and compared as text. Others stack
 * DropFields, RenameFields and LimitRows by hand, to see what passes between a wrapper and the
 * reader inside it. A wrapper takes ownership of the reader it is given, while the source at the
 * bottom stays with the test and has to outlive the chain.
 */
#include "readers/transforms.h"

#include <gtest/gtest.h>

#include "readers/delimited_reader.h"
#include "readers/format.h"
#include "readers/internal/read_all_for_test.h"

namespace ostcli::readers {
namespace {

using internal::DrainRows;
using internal::Drained;

// A CSV reader over input, through the factory (empty values left out),
// with the option texts of the commands.
struct Built {
  // Declared before reader so that it is destroyed after it: members go in reverse order, and the
  // reader was built on a raw pointer to this source.
  std::unique_ptr<StringSource> source;
  std::unique_ptr<RowReader> reader;
};

// The source sits on the heap, so the address given to the reader stays valid when Built is
// returned or moved.
Built build(const std::string& input, std::string_view drop, std::string_view rename, int64_t limit = 0) {
  Built b;
  b.source = std::make_unique<StringSource>(input);
  Result<std::vector<Opt>> opts = TransformOpts(drop, rename, limit);
  EXPECT_TRUE(opts.ok()) << opts.error().Text();
  auto reader = NewRowReader(b.source.get(), Type::kCsv, *opts);
  EXPECT_TRUE(reader.ok());
  b.reader = std::move(*reader);
  return b;
}

TEST(TransformsTest, OptionTexts) {
  struct Case {
    std::string name, input, drop, rename;
    std::vector<std::string> fields;
    std::vector<std::string> rows;
  };
  // The second record's b is empty and so missing from its row, while the header still lists it.
  // Cases on b therefore meet both a present and an absent value.
  const std::string csv = "a,b,c\n1,2,3\n4,,6\n";
  // A renamed value goes to the end of the row, but the header changes the name in place: a:x
  // gives the row b, c, x and the header x, b, c. With a:b the first row already has b, which
  // keeps its place and takes 1; the second has none, so b lands after c.
  const Case cases[] = {
      {"drop", csv, "b", "", {"a", "c"}, {R"({"a": "1", "c": "3"})", R"({"a": "4", "c": "6"})"}},
      {"drop pieces are not trimmed", "b, c,c\n1,2,3\n", "b, c", "", {"c"}, {R"({"c": "3"})"}},
      {"drop of a name no row has", csv, "zz,", "", {"a", "b", "c"},
       {R"({"a": "1", "b": "2", "c": "3"})", R"({"a": "4", "c": "6"})"}},
      {"rename, every row", csv, "", "a:x", {"x", "b", "c"},
       {R"({"b": "2", "c": "3", "x": "1"})", R"({"c": "6", "x": "4"})"}},
      {"rename of a missing field gives null", csv, "", "b:y", {"a", "y", "c"},
       {R"({"a": "1", "c": "3", "y": "2"})", R"({"a": "4", "c": "6", "y": null})"}},
      {"rename to itself removes the field", csv, "", "a:a", {"a", "b", "c"},
       {R"({"b": "2", "c": "3"})", R"({"c": "6"})"}},
      {"rename to the empty name", csv, "", "a:", {"", "b", "c"},
       {R"({"b": "2", "c": "3", "": "1"})", R"({"c": "6", "": "4"})"}},
      {"later pair for the same old name wins", csv, "", "a:x,a:y", {"y", "b", "c"},
       {R"({"b": "2", "c": "3", "y": "1"})", R"({"c": "6", "y": "4"})"}},
      {"drop runs before rename", csv, "a", "a:x", {"b", "c"},
       {R"({"b": "2", "c": "3", "x": null})", R"({"c": "6", "x": null})"}},
      {"rename onto an existing name overwrites it", csv, "", "a:b", {"b", "b", "c"},
       {R"({"b": "1", "c": "3"})", R"({"c": "6", "b": "4"})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b = build(c.input, c.drop, c.rename);
    // Asked for before a row is read, so the header must come out transformed without one.
    EXPECT_EQ(b.reader->Fields(), c.fields);
    Drained got = DrainRows(b.reader.get());
    EXPECT_EQ(got.rows, c.rows);
    EXPECT_EQ(got.err, "");
  }
}

TEST(TransformsTest, BadRenameTexts) {
  for (std::string bad : {"a:b,c", "a:b:c", "a", "a:b,"}) {
    SCOPED_TRACE(bad);
    Result<std::vector<Opt>> opts = TransformOpts("", bad);
    ASSERT_FALSE(opts.ok());
    // The error quotes the piece after the last comma, or the whole text without one: "a:b,c"
    // gives c, and "a:b," gives an empty piece. A trailing comma is thus refused here, though a
    // drop list accepts it.
    std::string piece = bad.substr(bad.rfind(',') == std::string::npos ? 0 : bad.rfind(',') + 1);
    EXPECT_EQ(opts.error().Text(), "-rename-fields: invalid from:to pairing \"" + piece + "\"");
  }
}

TEST(TransformsTest, EmptyListsReturnTheReaderItself) {
  StringSource source("a\n1\n");
  auto inner = NewCsvReader(&source);
  ASSERT_TRUE(inner.ok());
  // Taken before the move, which leaves the result's own pointer empty, so that identity can be
  // compared at the end.
  RowReader* raw = inner->get();
  std::unique_ptr<RowReader> r = DropFields(std::move(*inner), {});
  r = RenameFields(std::move(r), {});
  r = LimitRows(std::move(r), 0);
  EXPECT_EQ(r.get(), raw);
  Result<std::vector<Opt>> opts = TransformOpts("", "", 0);
  ASSERT_TRUE(opts.ok());
  EXPECT_TRUE(opts->empty());
  EXPECT_EQ(TransformOpts("", "", -1)->size(), 0u);
}

TEST(TransformsTest, WrappersLeaveTheInnerHeaderAlone) {
  StringSource source("a,b,c\n1,2,3\n4,5,6\n");
  auto inner = NewCsvReader(&source);
  ASSERT_TRUE(inner.ok());
  // Borrowed from the chain that r comes to own; usable as long as r lives.
  RowReader* csv = inner->get();
  std::unique_ptr<RowReader> r = RenameFields(DropFields(std::move(*inner), {"b"}), {{"a", "x"}});
  Row row;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(r->Row(&row));
    EXPECT_EQ(r->RowFields(), (std::vector<std::string>{"x", "c"}));
    EXPECT_EQ(csv->RowFields(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(DebugString(row), i == 0 ? R"({"c": "3", "x": "1"})" : R"({"c": "6", "x": "4"})");
  }
  EXPECT_EQ(csv->Fields(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(TransformsTest, LimitRows) {
  const std::string five = "a\n1\n2\n3\n4\n5\n";
  struct Case {
    std::string name;
    int64_t limit;
    size_t rows;
  };
  // Stopping at the limit must look like a normal end: two rows and no error text.
  const Case cases[] = {{"two of five", 2, 2}, {"more than there are", 9, 5}, {"negative limits nothing", -1, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource source(five);
    auto inner = NewCsvReader(&source);
    ASSERT_TRUE(inner.ok());
    std::unique_ptr<RowReader> r = LimitRows(std::move(*inner), c.limit);
    Drained got = DrainRows(r.get());
    EXPECT_EQ(got.rows.size(), c.rows);
    EXPECT_EQ(got.err, "");
  }
  // Skip counts against the limit too; the inner error comes through.
  StringSource source("a\n1\n2\n3,4\n");
  auto inner = NewCsvReader(&source);
  ASSERT_TRUE(inner.ok());
  std::unique_ptr<RowReader> r = LimitRows(std::move(*inner), 5);
  EXPECT_TRUE(r->Skip());
  EXPECT_TRUE(r->Skip());
  EXPECT_FALSE(r->Skip());
  EXPECT_EQ(r->Err().error().Text(), "record on line 4: wrong number of fields");
}

TEST(TransformsTest, FeedFieldListsWithRepeats) {
  StringSource source("<feed><entry><id>1</id><g:id>2</g:id><b>x</b></entry></feed>");
  auto reader = NewRowReader(&source, Type::kGpf, {DropFieldsOpt({"b"}), RenameFieldsOpt({{"id", "key"}})});
  ASSERT_TRUE(reader.ok());
  Row row;
  ASSERT_TRUE((*reader)->Row(&row));
  // Both id and g:id arrive as id. The row holds one value per name, the later 2, but the field
  // list keeps an entry for each element, and renaming changes both.
  EXPECT_EQ(DebugString(row), R"({"key": "2"})");
  EXPECT_EQ((*reader)->RowFields(), (std::vector<std::string>{"key", "key"}));
}

}  // namespace
}  // namespace ostcli::readers
