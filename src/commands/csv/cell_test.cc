/*
 * Checks the quoting rule on records of one cell, comparing the whole line, and the joining on one
 * record of three cells.
 */
#include "commands/csv/cell.h"

#include <gtest/gtest.h>

namespace ostcli::commands::csv {
namespace {

TEST(CellTest, QuotedOnlyWhereAReaderNeedsIt) {
  // The wanted text leaves out the line feed that ends a record; the loop adds it.
  struct Case {
    std::string cell;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {" lead", "\" lead\""},
      {"\tlead", "\"\tlead\""},
      {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},          // U+00A0 is white space
      {"\xE3\x80\x80ideo", "\"\xE3\x80\x80ideo\""},  // U+3000 too
      {"trail ", "trail "},                          // only a leading space counts
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"[a b]", "[a b]"},
      {"\xFF", "\xFF"},  // invalid UTF-8 is not white space
  };
  for (const Case& c : cases) {
    std::string out;
    AppendCsvRecord(&out, {c.cell});
    EXPECT_EQ(out, c.want + "\n") << c.cell;
  }
  // The empty middle cell stays unquoted and shows as two commas side by side; the first cell is
  // quoted for its comma and inner quotes.
  std::string row;
  AppendCsvRecord(&row, {"Key{Field: \"_id\", Value: \"x\"}", "", "b"});
  EXPECT_EQ(row, "\"Key{Field: \"\"_id\"\", Value: \"\"x\"\"}\",,b\n");
}

}  // namespace
}  // namespace ostcli::commands::csv
