/*
 * Compares the column layout of the writer with recorded texts, running every configuration
 * against every sample text. Each text goes in as two pieces, so the state kept between writes is
 * tested along with the layout. Further tests cover when output is released, the fresh start after
 * a flush, and the error from a stream that refuses text.
 */
#include "util/tab_writer.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace ostcli::util {
namespace {

// The fields stand in the order of the writer's constructor arguments.
struct Config {
  int minwidth, tabwidth, padding;
  char padchar;
  unsigned flags;
};

// The writer settings of the commands (pipeline tables, search results,
// detection statistics) and the flags; the same in the Go program that
// produced the expected texts.
const Config kConfigs[] = {
    {10, 4, 3, ' ', 0},
    {0, 0, 2, ' ', TabWriter::kDebug},
    {0, 8, 4, ' ', 0},
    {0, 8, 1, '\t', 0},
    {5, 0, 1, '.', TabWriter::kAlignRight | TabWriter::kDebug},
    {0, 4, 1, ' ', TabWriter::kDiscardEmptyColumns | TabWriter::kTabIndent},
};

// The expected texts refer to these by index, so a new text belongs at the end. They cover
// multibyte characters, leading empty cells, a vertical tab, a form feed, an escaped tab, empty
// input and a last line without a newline. The literal is split after \xff because the hex escape
// would otherwise take the following a as another digit.
const char* const kTexts[] = {
    "NAME\tVERSION\tTYPE\nproducts\tv1\tquery\nauto\tlatest-version\trecord\n",
    "a\tb\tc\naaa\tbbbbb\n\nx\ty\tz\tw\nlast line no newline",
    "field\ttype\tcount\nnam\xc3\xa9\tSTRING\t12\n\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\tINTEGER\t3\n",
    "\tindented\tcell\n\t\tdeeper\nplain\n",
    "h1\th2\vh3\nc1\tc2\tc3\n",
    "one\ftwo\tcols\nthree\tx\n",
    "esc\xff" "a\tb\xff\tz\nq\tr\n",
    "",
    "no tabs at all\n",
    "\t\t\n",
};

// Expected texts were produced by Go's text/tabwriter, each text written in
// two halves and then flushed.
TEST(TabWriterTest, MatchesGo) {
  // Both numbers are indexes, into kConfigs and kTexts. A column is as wide as its widest cell
  // plus padding, but at least minwidth: in case {0, 0} "products" gives 8 + 3 = 11, so "NAME"
  // gets 7 blanks. Tab padding rounds the width up to whole tabs: in {3, 0} it is 8 + 1 = 9,
  // rounded to 16, so "NAME" takes two tabs and "products" one. In {5, 3} the indent before
  // "deeper" is one tab for the empty column and three for the next, whose 9 rounds up to 12.
  struct Case {
    int config, text;
    std::string want;
  } cases[] = {
      {0, 0, "NAME       VERSION          TYPE\nproducts   v1               query\nauto       latest-version   record\n"},
      {0, 1, "a         b         c\naaa       bbbbb\n\nx         y         z         w\nlast line no newline"},
      {0, 2, "field     type      count\nnamé      STRING    12\n日本語       INTEGER   3\n"},
      {0, 3, "          indented   cell\n                     deeper\nplain\n"},
      {0, 4, "h1        h2        h3\nc1        c2        c3\n"},
      {0, 5, "one\ntwo       cols\nthree     x\n"},
      {0, 6, "esc\xff" "a\tb\xff" "    z\nq         r\n"},
      {0, 7, ""},
      {0, 8, "no tabs at all\n"},
      {0, 9, "                    \n"},
      {1, 0, "NAME      |VERSION         |TYPE\nproducts  |v1              |query\nauto      |latest-version  |record\n"},
      {1, 1, "a    |b  |c\naaa  |bbbbb\n\nx  |y  |z  |w\nlast line no newline"},
      {1, 2, "field  |type     |count\nnamé   |STRING   |12\n日本語    |INTEGER  |3\n"},
      {1, 3, "  |indented  |cell\n  |          |deeper\nplain\n"},
      {1, 4, "h1  |h2  |h3\nc1  |c2  |c3\n"},
      {1, 5, "one\n---\ntwo    |cols\nthree  |x\n"},
      {1, 6, "esc\xff" "a\tb\xff" "  |z\nq       |r\n"},
      {1, 7, ""},
      {1, 8, "no tabs at all\n"},
      {1, 9, "  |  |\n"},
      {2, 0, "NAME        VERSION           TYPE\nproducts    v1                query\nauto        latest-version    record\n"},
      {2, 1, "a      b    c\naaa    bbbbb\n\nx    y    z    w\nlast line no newline"},
      {2, 2, "field    type       count\nnamé     STRING     12\n日本語      INTEGER    3\n"},
      {2, 3, "    indented    cell\n                deeper\nplain\n"},
      {2, 4, "h1    h2    h3\nc1    c2    c3\n"},
      {2, 5, "one\ntwo      cols\nthree    x\n"},
      {2, 6, "esc\xff" "a\tb\xff" "    z\nq         r\n"},
      {2, 7, ""},
      {2, 8, "no tabs at all\n"},
      {2, 9, "        \n"},
      {3, 0, "NAME\t\tVERSION\t\tTYPE\nproducts\tv1\t\tquery\nauto\t\tlatest-version\trecord\n"},
      {3, 1, "a\tb\tc\naaa\tbbbbb\n\nx\ty\tz\tw\nlast line no newline"},
      {3, 2, "field\ttype\tcount\nnamé\tSTRING\t12\n日本語\tINTEGER\t3\n"},
      {3, 3, "\tindented\tcell\n\t\t\tdeeper\nplain\n"},
      {3, 4, "h1\th2\th3\nc1\tc2\tc3\n"},
      {3, 5, "one\ntwo\tcols\nthree\tx\n"},
      {3, 6, "esc\xff" "a\tb\xff" "\tz\nq\tr\n"},
      {3, 7, ""},
      {3, 8, "no tabs at all\n"},
      {3, 9, "\t\t\n"},
      {4, 0, ".....NAME|........VERSION|TYPE\n.products|.............v1|query\n.....auto|.latest-version|record\n"},
      {4, 1, "....a|....b|c\n..aaa|bbbbb\n\n....x|....y|....z|w\nlast line no newline"},
      {4, 2, ".field|....type|count\n..namé|..STRING|12\n...日本語|.INTEGER|3\n"},
      {4, 3, ".....|.indented|cell\n.....|.........|deeper\nplain\n"},
      {4, 4, "...h1|...h2|h3\n...c1|...c2|c3\n"},
      {4, 5, "one\n---\n...two|cols\n.three|x\n"},
      {4, 6, ".esc\xff" "a\tb\xff" "|z\n......q|r\n"},
      {4, 7, ""},
      {4, 8, "no tabs at all\n"},
      {4, 9, ".....|.....|\n"},
      {5, 0, "NAME     VERSION        TYPE\nproducts v1             query\nauto     latest-version record\n"},
      {5, 1, "a   b c\naaa bbbbb\n\nx y z w\nlast line no newline"},
      {5, 2, "field type    count\nnamé  STRING  12\n日本語   INTEGER 3\n"},
      {5, 3, "\tindented cell\n\t\t\t\tdeeper\nplain\n"},
      {5, 4, "h1 h2 h3\nc1 c2 c3\n"},
      {5, 5, "one\ntwo   cols\nthree x\n"},
      {5, 6, "esc\xff" "a\tb\xff" " z\nq      r\n"},
      {5, 7, ""},
      {5, 8, "no tabs at all\n"},
      {5, 9, "\t\t\n"},
  };
  for (const auto& c : cases) {
    // Names the failing pair, which the compared texts alone would not show.
    SCOPED_TRACE(testing::Message() << "config " << c.config << " text " << c.text);
    const Config& cfg = kConfigs[c.config];
    std::ostringstream out;
    TabWriter w(&out, cfg.minwidth, cfg.tabwidth, cfg.padding, cfg.padchar, cfg.flags);
    std::string text = kTexts[c.text];
    // The cut is by bytes and may fall anywhere. Text 6 has 15 bytes, so the first half ends after
    // 7, inside the escaped section and just before its closing 0xff; the writer must remember
    // across calls that the tab there is plain text.
    w.Write(std::string_view(text).substr(0, text.size() / 2));
    w.Write(std::string_view(text).substr(text.size() / 2));
    ASSERT_TRUE(w.Flush().ok());
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(TabWriterTest, HeldUntilFlush) {
  std::ostringstream out;
  TabWriter w(&out, 0, 8, 1, ' ', 0);
  w.Printf("%s\t%d\n", "a", 1);
  w.Printf("%s\t%d\n", "bbb", 22);
  // Lines of two cells stay held, because a later line could still widen the column: "bbb" makes
  // it 3 + 1 = 4 wide, which gives "a" three blanks instead of one.
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_EQ(out.str(), "a   1\nbbb 22\n");
  // The writer starts afresh after a flush.
  w.Write("c\td\n");
  ASSERT_TRUE(w.Flush().ok());
  // The stream keeps the earlier text, but the column width is computed anew: "c" gets 1 + 1 = 2,
  // not the 4 of the first block.
  EXPECT_EQ(out.str(), "a   1\nbbb 22\nc d\n");
}

TEST(TabWriterTest, FlushReportsWriteFailure) {
  std::ostringstream out;
  // A stream already marked bad ignores writes, so the failure needs no real device.
  out.setstate(std::ios::badbit);
  TabWriter w(&out, 0, 8, 1, ' ', 0);
  w.Write("a\tb\n");
  Status st = w.Flush();
  ASSERT_FALSE(st.ok());
  // The end of the message depends on errno, so only the fixed part is compared.
  EXPECT_NE(st.error().Text().find("could not write output"), std::string::npos);
}

}  // namespace
}  // namespace ostcli::util
