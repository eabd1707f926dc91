/*
 * Compares quoting, printability and float formatting with fixed expected texts. Tables drive the
 * quoting and float tests, with each float row checked through several entry points and widths.
 * Separate tests cover appending to existing text, the edges of printable ranges and a plain form
 * too long to write out.
 */
#include "util/go_format.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace ostcli::util {
namespace {

// Expected texts were produced by Go's strconv.Quote.
TEST(QuoteTest, MatchesGo) {
  // want is mostly a raw string, so its backslashes are literally part of the expected output. The
  // input that starts with a NUL byte passes its length, since it would otherwise end up empty.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {" ~", R"(" ~")"},
      // Printable runes outside ASCII stay as they are.
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c", "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      // Non-printable runes: no-break space, soft hyphen, zero-width space,
      // line separator, unassigned, a tag character, the last code point.
      {"\xc2\xa0\xc2\xad\xe2\x80\x8b\xe2\x80\xa8", R"("\u00a0\u00ad\u200b\u2028")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Invalid UTF-8, one byte at a time: stray byte, truncated sequence,
      // encoded surrogate, overlong form.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// AppendQuote must add to the string and leave what it already holds; Quote alone would not show
// this.
TEST(QuoteTest, AppendKeepsPrefix) {
  std::string out = "name=";
  AppendQuote(&out, "x\ty");
  EXPECT_EQ(out, R"(name="x\ty")");
}

// Neighbouring values on both sides of a boundary, such as 0xA0 and 0xA1, catch a search that is
// off by one. 0x110000 lies beyond the last code point and must be refused too.
TEST(IsPrintTest, RangeEdges) {
  EXPECT_TRUE(IsPrint(U' '));
  EXPECT_FALSE(IsPrint(U'\t'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0xA0));
  EXPECT_TRUE(IsPrint(0xA1));
  EXPECT_FALSE(IsPrint(0xAD));
  EXPECT_TRUE(IsPrint(0xAE));
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space (Zs)
  EXPECT_TRUE(IsPrint(0x4E16));
  EXPECT_FALSE(IsPrint(0xD800));
  EXPECT_FALSE(IsPrint(0xE000));  // private use
  EXPECT_FALSE(IsPrint(0x110000));
}

// Expected texts were produced by Go's strconv.FormatFloat(v, f, -1, bits).
TEST(FormatFloatTest, MatchesGo) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    // g64 and g32 are the 'g' form at each width, e64 and f64 the 'e' and 'f' forms at 64 bits.
    // The widths differ where float is coarser or narrower: 1.0 / 3 shortens to 0.33333334, 1e100
    // overflows to "+Inf" and 5e-324 rounds to "0".
    const char *g64, *g32, *e64, *f64;
  } cases[] = {
      {0, "0", "0", "0e+00", "0"},
      {-0.0, "-0", "-0", "-0e+00", "-0"},
      {1, "1", "1", "1e+00", "1"},
      {-1, "-1", "-1", "-1e+00", "-1"},
      {0.1, "0.1", "0.1", "1e-01", "0.1"},
      {1e6, "1e+06", "1e+06", "1e+06", "1000000"},
      {999999, "999999", "999999", "9.99999e+05", "999999"},
      {1e21, "1e+21", "1e+21", "1e+21", "1000000000000000000000"},
      {123456789.0, "1.23456789e+08", "1.2345679e+08", "1.23456789e+08", "123456789"},
      {123456, "123456", "123456", "1.23456e+05", "123456"},
      {1e-4, "0.0001", "0.0001", "1e-04", "0.0001"},
      {1e-5, "1e-05", "1e-05", "1e-05", "0.00001"},
      {0.000123, "0.000123", "0.000123", "1.23e-04", "0.000123"},
      {-1.5e-7, "-1.5e-07", "-1.5e-07", "-1.5e-07", "-0.00000015"},
      {3.14159, "3.14159", "3.14159", "3.14159e+00", "3.14159"},
      {inf, "+Inf", "+Inf", "+Inf", "+Inf"},
      {-inf, "-Inf", "-Inf", "-Inf", "-Inf"},
      {1e100, "1e+100", "+Inf", "1e+100",
       "10000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"},
      {12345678901234567890.0, "1.2345678901234567e+19", "1.2345679e+19", "1.2345678901234567e+19",
       "12345678901234567000"},
      {123456789012.5, "1.234567890125e+11", "1.2345679e+11", "1.234567890125e+11", "123456789012.5"},
      {100, "100", "100", "1e+02", "100"},
      {1.0 / 3, "0.3333333333333333", "0.33333334", "3.333333333333333e-01", "0.3333333333333333"},
      {5e-324, "5e-324", "0", "5e-324", nullptr},
      {1.7976931348623157e308, "1.7976931348623157e+308", "+Inf", "1.7976931348623157e+308", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.g64);
    EXPECT_EQ(FormatFloat(c.v, 64), c.g64);
    EXPECT_EQ(FormatFloatV(c.v, 64), c.g64);
    EXPECT_EQ(FormatFloat(c.v, 32), c.g32);
    EXPECT_EQ(FormatFloatFmt(c.v, 'e', 64), c.e64);
    // A null f64 skips the plain form, which would run to hundreds of characters for these values.
    if (c.f64) {
      EXPECT_EQ(FormatFloatFmt(c.v, 'f', 64), c.f64);
    }
  }
  // Kept out of the table because each row there also expects an 'e' text.
  EXPECT_EQ(FormatFloat(std::nan(""), 64), "NaN");
  EXPECT_EQ(FormatFloat(std::nan(""), 32), "NaN");
}

TEST(FormatFloatTest, SmallestDenormalInPlainForm) {
  std::string f = FormatFloatFmt(5e-324, 'f', 64);
  // The only digit is 5 and dp is -323, so the text is "0.", 323 zeros and the 5: 326 characters.
  EXPECT_EQ(f.size(), 2u + 323 + 1);
  EXPECT_EQ(f.substr(0, 4), "0.00");
  EXPECT_EQ(f.back(), '5');
}

}  // namespace
}  // namespace ostcli::util
