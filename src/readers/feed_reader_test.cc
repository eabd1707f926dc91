/*
 * Feeds held in memory go through NewFeedReader, and the tests compare the rows, the head data and
 * the errors that come out. Faults met before the first entry must surface as a failed
 * constructor, while faults inside entries appear in what DrainRows returns, after the rows that
 * were completed. The two feed constants are shared between tests, and the row table is run once
 * for every chunk size so that results cannot depend on how the bytes arrive.
 */
#include "readers/feed_reader.h"

#include <gtest/gtest.h>

#include "readers/format.h"
#include "readers/internal/read_all_for_test.h"

namespace ostcli::readers {
namespace {

using internal::ChunkSizes;
using internal::DrainRows;
using internal::Drained;

// Three tests depend on this text. The blanks around 12.50 EUR show that white space is kept, the
// CDATA section shows that "<shoe>" stays text, and the fraction and +02:00 offset must survive
// being parsed and formatted again.
const char kAtom[] = R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:g="http://base.google.com/ns/1.0">
  <title>Shop &amp; more</title>
  <updated>2024-05-06T07:08:09.5+02:00</updated>
  <entry>
    <title>Red shoe</title>
    <g:id>1</g:id>
    <g:price> 12.50 EUR </g:price>
  </entry>
  <!-- between entries -->
  <entry>
    <title><![CDATA[Blue <shoe>]]></title>
    <g:id>2</g:id>
    <g:price>9.00 EUR</g:price>
  </entry>
</feed>
)";

// The image title follows the channel title, so it is the one left when the first item starts. The
// second item has id twice through different prefixes, and the blank between name and email is
// what puts the space in "Ann ann@x". The language element after the last item must not disturb
// the end of reading.
const char kRss[] = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:g="http://base.google.com/ns/1.0">
<channel>
  <title>Channel title</title>
  <image><title>Image title</title></image>
  <item><g:id>1</g:id><link href="http://x"/></item>
  <item>
    <id>a</id><g:id>b</g:id>
    <author><name>Ann</name> <email>ann@x</email></author>
  </item>
  <language>en</language>
</channel>
</rss>
)";

// The rows listed are those expected before reading stops, so a case can have both rows and an
// error. An empty err demands a normal end.
struct Case {
  std::string name;
  std::string input;
  std::vector<std::string> rows;
  std::string err;  // "*": any error
};

TEST(FeedReaderTest, Rows) {
  // In the nested case the inner </a> already closes the value, because it has the name of the
  // entry's child. The "z" after it is then text directly inside the entry and ends reading
  // without a row.
  const std::vector<Case> cases = {
      {"atom", kAtom,
       {R"({"title": "Red shoe", "id": "1", "price": " 12.50 EUR "})",
        R"({"title": "Blue <shoe>", "id": "2", "price": "9.00 EUR"})"},
       ""},
      {"rss: later element wins, nested texts joined, attributes ignored", kRss,
       {R"({"id": "1", "link": ""})", R"({"id": "b", "author": "Ann ann@x"})"}, ""},
      {"atom without entries", "<feed><title>t</title></feed>", {}, ""},
      {"root found deeper down", "<html><body><rss><channel><item><a>1</a></item></channel></rss></body></html>",
       {R"({"a": "1"})"}, ""},
      {"comments and processing instructions inside an entry are skipped",
       "<feed><entry><!-- c --><?pi x?><a>1</a>\n</entry></feed>", {R"({"a": "1"})"}, ""},
      {"character references", "<feed><entry><a>&#65;&#x42;&lt;&gt;&quot;&apos;</a></entry></feed>",
       {R"({"a": "AB<>\"'"})"}, ""},
      {"a nested element with the entry's child name ends the value",
       "<feed><entry><a>x<a>y</a>z</a></entry></feed>", {}, "unexpected chardata: \"z\""},
      {"text directly inside an entry", "<feed><entry><a>1</a> loose text </entry></feed>", {},
       "unexpected chardata: \" loose text \""},
      {"cut off in the third entry",
       "<feed><entry><a>1</a></entry><entry><a>2</a></entry><entry><a>3</a", {R"({"a": "1"})", R"({"a": "2"})"}, "*"},
      {"undeclared entity", "<feed><entry><a>1</a></entry><entry><a>&nbsp;</a></entry></feed>", {R"({"a": "1"})"}, "*"},
      {"entity declared in the document is not known",
       "<!DOCTYPE feed [<!ENTITY x \"y\">]><feed><entry><a>&x;</a></entry></feed>", {}, "*"},
      {"mismatched tags", "<feed><entry><a>0</a></entry><entry><a>1</b></entry></feed>", {R"({"a": "0"})"}, "*"},
      {"entity declared in an external subset is not known either",
       "<!DOCTYPE feed SYSTEM \"feed.dtd\"><feed><entry><a>&x;</a></entry></feed>", {}, "*"},
      {"unbound prefix", "<feed><entry><g:a>1</g:a></entry></feed>", {R"({"a": "1"})"}, ""},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF<feed><entry><a>1</a></entry></feed>", {R"({"a": "1"})"}, ""},
  };
  for (const Case& c : cases) {
    // Small chunks split tags, entities and the byte-order mark across reads, which must not
    // change the result.
    for (size_t chunk : ChunkSizes()) {
      SCOPED_TRACE(c.name + " / chunk " + std::to_string(chunk));
      StringSource source(c.input, chunk);
      Result<std::unique_ptr<FeedReader>> reader = NewFeedReader(&source);
      // The failing cases must get past this point too: their fault lies in or after the first
      // entry, which the constructor does not read through.
      ASSERT_TRUE(reader.ok()) << reader.error().Text();
      Drained got = DrainRows(reader->get());
      // Rows finished before a fault still count. The input cut off in its third entry must
      // deliver two rows and then the error.
      EXPECT_EQ(got.rows, c.rows);
      if (c.err == "*") {
        EXPECT_FALSE(got.err.empty());
      } else {
        EXPECT_EQ(got.err, c.err);
      }
    }
  }
}

TEST(FeedReaderTest, HeadAndFieldLists) {
  {
    // The source is declared before the reader so that it is destroyed after it, as NewFeedReader
    // requires.
    StringSource source(kAtom);
    auto reader = NewFeedReader(&source);
    ASSERT_TRUE(reader.ok()) << reader.error().Text();
    FeedReader& r = **reader;
    EXPECT_EQ(r.Title(), "Shop & more");
    ASSERT_TRUE(r.Updated().has_value());
    EXPECT_EQ(util::FormatRfc3339(*r.Updated()), "2024-05-06T07:08:09.5+02:00");
    Row row;
    ASSERT_TRUE(r.Row(&row));
    // The prefix is dropped here as well, so g:id is listed as id.
    EXPECT_EQ(r.RowFields(), (std::vector<std::string>{"title", "id", "price"}));
    EXPECT_TRUE(r.Fields().empty());
  }
  {
    StringSource source(kRss);
    auto reader = NewFeedReader(&source);
    ASSERT_TRUE(reader.ok()) << reader.error().Text();
    FeedReader& r = **reader;
    // A title read later before the first item (here an image's) replaces
    // the channel's.
    EXPECT_EQ(r.Title(), "Image title");
    EXPECT_FALSE(r.Updated().has_value());
    // Skipping uses up the first item, so the next row comes from the second one.
    EXPECT_TRUE(r.Skip());
    Row row;
    ASSERT_TRUE(r.Row(&row));
    // Both id elements are listed although the row itself holds a single id, with the later value
    // "b".
    EXPECT_EQ(r.RowFields(), (std::vector<std::string>{"id", "id", "author"}));
    // A false result alone does not tell the end from a failure; Err() has to be asked as well.
    EXPECT_FALSE(r.Row(&row));
    EXPECT_TRUE(r.Err().ok());
  }
}

// Nanoseconds since 1970 leave 64 bits in 2262: later feed dates still read
// exactly.
TEST(FeedReaderTest, UpdatedFarInTheFuture) {
  StringSource source("<feed><updated>9999-12-31T23:59:59.999999999Z</updated><entry/></feed>");
  auto reader = NewFeedReader(&source);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  ASSERT_TRUE((*reader)->Updated().has_value());
  // The seconds are compared apart from the fraction. As one count of nanoseconds this date would
  // be about 2.5e20, while a signed 64-bit number ends near 9.2e18.
  EXPECT_EQ((*reader)->Updated()->seconds, 253402300799);
  EXPECT_EQ(util::FormatRfc3339(*(*reader)->Updated()), "9999-12-31T23:59:59.999999999Z");
}

TEST(FeedReaderTest, ConstructorErrors) {
  struct Bad {
    std::string name, input, err;  // err "*": any error but EOF
  };
  // Bad times are reported even when no entry follows, as in the case with blanks, since the head
  // is parsed on the way to the first entry.
  const Bad cases[] = {
      {"empty input", "", "EOF"},
      {"no feed or rss element", "<html><body/></html>", "EOF"},
      {"rss without channel", "<rss><item/></rss>", "EOF"},
      {"updated without time", "<feed><updated>2024-05-06</updated><entry/></feed>",
       "parsing time \"2024-05-06\": not an RFC 3339 date-time"},
      {"updated with blanks", "<feed><updated> 2024-05-06T07:08:09Z </updated></feed>",
       "parsing time \" 2024-05-06T07:08:09Z \": not an RFC 3339 date-time"},
      {"declared encoding other than UTF-8", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><feed/>",
       "xml: encoding \"ISO-8859-1\" declared but only UTF-8 is supported"},
      {"XML version 1.1", "<?xml version=\"1.1\"?><feed/>",
       "xml: unsupported version \"1.1\"; only version 1.0 is supported"},
      {"malformed head", "<feed><title>x</feed>", "*"},
      {"not UTF-8", "<feed><title>caf\xE9</title></feed>", "*"},
      {"UTF-16", "\xFF\xFE<\0f\0>\0", "xml: only UTF-8 input is supported"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    StringSource source(c.input);
    Result<std::unique_ptr<FeedReader>> reader = NewFeedReader(&source);
    ASSERT_FALSE(reader.ok());
    if (c.err == "*") {
      // EOF means that no feed was found, so a feed that is malformed must be told apart from it.
      EXPECT_FALSE(reader.error().Is(EndOfInput())) << reader.error().Text();
    } else {
      EXPECT_EQ(reader.error().Text(), c.err);
    }
  }
}

TEST(FeedReaderTest, FactoryBuildsIt) {
  StringSource source(kAtom);
  auto reader = NewRowReader(&source, Type::kGpf);
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(DrainRows(reader->get()).rows.size(), 2u);
}

}  // namespace
}  // namespace ostcli::readers
