/*
 * Runs the five text classifiers and the IsFloatText wrapper over literal texts and compares each
 * answer with the expected one. The texts often come in pairs on either side of a limit, so a
 * shifted bound or rounding step fails on one identifiable entry. The expectations are non-fatal,
 * so a bad entry does not hide those after it. The cases share no state and can run in any order.
 */
#include "detect/text_rules.h"

#include <gtest/gtest.h>

namespace ostcli::detect {
namespace {

// The range is decided on the digit string, without converting it. Once the sign and leading zeros
// are dropped, up to 18 digits pass, 20 or more fail, and exactly 19 are compared as text with the
// limit for that sign. So 9223372036854775808 passes only with a minus, and zero padding does not
// count towards the length.
TEST(IsIntegerText, SignDigitsAnd64BitRange) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"42", true},
      {"-7", true},
      {"+7", true},
      {"007", true},
      {"0", true},
      {"9223372036854775807", true},
      {"-9223372036854775808", true},
      {"00000000000000000000009223372036854775807", true},
      {"9223372036854775808", false},
      {"-9223372036854775809", false},
      {"18446744073709551616", false},
      {"", false},
      {"+", false},
      {"-", false},
      {"1_000", false},
      {"0x10", false},
      {"1.0", false},
      {" 1", false},
      {"1 ", false},
      {"１", false},  // full-width digit
  };
  for (const Case& c : cases) {
    // The comparison prints just two booleans, so the trace is what names the failing text.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsIntegerText(c.text), c.want);
  }
}

// A decimal is classed by the power of ten of its first non-zero digit plus its exponent: 1e10
// gives 10 and is k32, 1e39 gives 39 and is k64, 1e400 is kNone. At exactly 38 or 308, and for
// hexadecimal, the C library rounds instead. The two 39-digit integers ending in 447 and 448 both
// have power 38 and test that rounding.
TEST(FloatTextWidth, GoParseFloatSyntaxAndOverflowByWidth) {
  using W = FloatWidth;
  struct Case {
    const char* text;
    W want;
  } cases[] = {
      {"1.5", W::k32},
      {"1e10", W::k32},
      {".5", W::k32},
      {"5.", W::k32},
      {"+.5e-3", W::k32},
      {"1E+2", W::k32},
      {"NaN", W::k32},
      {"nan", W::k32},
      {"inf", W::k32},
      {"+inf", W::k32},
      {"-Infinity", W::k32},
      {"INFINITY", W::k32},
      {"1_000", W::k32},
      {"1e1_0", W::k32},
      {"0x_1p1", W::k32},
      {"0x1p-2", W::k32},
      {"0x1.8p1", W::k32},
      {"0X1P+2_0", W::k32},
      {"1e-400", W::k32},  // too small: rounds to zero
      {"0e999999", W::k32},
      {"3.4028235e38", W::k32},
      {"340282356779733661637539395458142568447", W::k32},
      {"0x1.fffffep127", W::k32},
      {"1e39", W::k64},
      {"3.4028236e38", W::k64},
      {"340282356779733661637539395458142568448", W::k64},  // halfway rounds up
      {"0x1p128", W::k64},
      {"0x1.ffffffp127", W::k64},
      {"1.7976931348623157e308", W::k64},
      {"1e400", W::kNone},
      {"1.8e308", W::kNone},
      {"0x1p1024", W::kNone},
      {"0x10", W::kNone},  // hexadecimal needs a binary exponent
      {"0x.p1", W::kNone},
      {"0x", W::kNone},
      {"_1", W::kNone},
      {"1__0", W::kNone},
      {"1_.5", W::kNone},
      {"1._5", W::kNone},
      {"1_", W::kNone},
      {"1_e5", W::kNone},
      {"+nan", W::kNone},
      {"infin", W::kNone},
      {"in", W::kNone},
      {".", W::kNone},
      {"1e", W::kNone},
      {"e5", W::kNone},
      {"1e+", W::kNone},
      {"1.2.3", W::kNone},
      {"", W::kNone},
      {"-", W::kNone},
      {"1 ", W::kNone},
      {"1,5", W::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FloatTextWidth(c.text), c.want);
  }
  // At 64 bits both k32 and k64 count as a fit, at 32 bits only k32 does, so a k64 text separates
  // the two.
  EXPECT_TRUE(IsFloatText("1e39", 64));
  EXPECT_FALSE(IsFloatText("1e39", 32));
}

// The length selects the spellings to compare, and letter case must match exactly. "TRUE " has
// five characters, so it is compared with the spellings of false and fails.
TEST(IsBooleanText, TheTwelveTexts) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false",
                          "False"}) {
    EXPECT_TRUE(IsBooleanText(yes)) << yes;
  }
  for (const char* no : {"yes", "no", "TRUE ", "tRUE", "FaLsE", "2", "", "truee"}) {
    EXPECT_FALSE(IsBooleanText(no)) << no;
  }
}

// Numeric offsets are checked for digits alone, so +9999 and +99:99 pass, while an offset in the
// zone abbreviation's place is a whole number of hours up to 23. The weekday is not checked
// against the date: monday is accepted for a Thursday.
TEST(IsTimestampText, AcceptsEveryLayoutAndItsFieldRules) {
  const char* accepted[] = {
      // C library and Unix date forms: one- or two-digit day, runs of spaces
      "Thu Mar 5 14:07:09 2020",
      "Thu Mar  5 14:07:09 2020",
      "Thu Mar 05 14:07:09 2020",
      "thu mar 5 4:07:09 2020",
      "Thu Mar 5 14:07:09.123 2020",
      "Thu Mar 5 14:07:09,1 2020",
      "Thu Mar 5 14:07:09 UTC 2020",
      "Thu Mar 5 14:07:09 ChST 2020",
      "Thu Mar 5 14:07:09 MeST 2020",
      "Thu Mar 5 14:07:09 GMT 2020",
      "Thu Mar 5 14:07:09 GMT+5 2020",
      "Thu Mar 5 14:07:09 GMT-12 2020",
      "Thu Mar 5 14:07:09 GMT+23 2020",
      "Thu Mar 5 14:07:09 GMT+00023 2020",
      "Thu Mar 5 14:07:09 +0000 2020",
      "Thu Mar 5 14:07:09 -03 2020",
      "Thu Mar 5 14:07:09 ABCDT 2020",
      "Thu Mar 5 14:07:09 WITA 2020",
      "Thu Mar 5 14:07:09 PDT 2020",
      // RFC 822, 850, 1123
      "05 Mar 20 14:07 UTC",
      "05 Mar 20 14:07 +1000",
      "05 Mar 20 14:07 +9999",
      "05 mar 69 14:07 EST",
      "Thursday, 05-Mar-20 14:07:09 UTC",
      "monday, 05-Mar-20 14:07:09 CEST",
      "Thu, 05 Mar 2020 14:07:09 UTC",
      "Thu, 05 Mar 2020 14:07:09 +1000",
      // RFC 3339
      "2020-03-05T14:07:09Z",
      "2020-03-05T4:07:09Z",
      "2020-03-05T14:07:09+01:00",
      "2020-03-05T14:07:09.5+01:00",
      "2020-03-05T14:07:09+99:99",
      // ISO and slashed forms
      "2020-03-05",
      "2020-03-05 14:07:09",
      "2020-03-05  14:07:09",
      "2020-03-05 14:07:09,5",
      "2020-03-05 14:07:09.1234567891234",
      "2020-03-05 14:07:09 +1000",
      "2020/03/05",
      "2020/03/05 14:07:09",
      "2020/03/05 14:07:09 -0130",
      // leap years
      "2020-02-29",
      "2000-02-29",
      "0000-02-29",
  };
  for (const char* s : accepted) EXPECT_TRUE(IsTimestampText(s)) << s;
}

// The day is checked last, against the month and year: 1900 divides by 100 but not by 400, so it
// has no 29 February. An unlisted four- or five-letter zone must end in T, which refuses ABCD and
// ABCDE.
TEST(IsTimestampText, RejectsNearMisses) {
  const char* rejected[] = {
      "2020-03-05T14:07:09",     // RFC 3339 needs a zone
      "2020-03-05t14:07:09Z",    // the T is literal
      "2020-02-30",              // no such day
      "2019-02-29",              // not a leap year
      "1900-02-29",
      "2020-03-00",
      "2020-13-05",
      "2020-00-05",
      "2020-3-05",
      "2020-03-5",
      "2020-03-05 24:00:00",
      "2020-03-05 23:60:00",
      "2020-03-05 23:59:60",
      "2020-03-05 14:07:09.",    // a fraction needs a digit
      "2020-03-05 14:07:09 +100",
      " 2020-03-05",             // nothing is trimmed
      "2020-03-05 ",
      "Thu Mar 5 14:07:09 2020 ",
      "Thu Mar 5 14:07:09 +1000 2020",  // signed zone offsets are hours up to 23
      "Thu Mar 5 14:07:09 GMT+24 2020",
      "Thu Mar 5 14:07:09 +24 2020",
      "Thu Mar 5 14:07:09 ABCDE 2020",
      "Thu Mar 5 14:07:09 ABCD 2020",
      "Thu Mar 5 14:07:09 ABCDEF 2020",
      "Thu Mar 5 14:07:09 UTCX 2020",
      "Thu Mar 5 14:07:09 utc 2020",
      "Thx Mar 5 14:07:09 2020",
      "Thu Mzr 5 14:07:09 2020",
      "Thu Feb 30 14:07:09 2020",
      "5 Mar 20 14:07 UTC",      // two-digit day in RFC 822
      "05 Mar +1 14:07 UTC",     // two-digit year means two digits
      "Thu, 5 Mar 2020 14:07:09 UTC",
      "Thurs, 05-Mar-20 14:07:09 UTC",
      "2020.03.05",
      "20200305",
      "hello world",
      "",
  };
  for (const char* s : rejected) EXPECT_FALSE(IsTimestampText(s)) << s;
}

// A bare date passes the length test but ends where the layout needs its literal T.
TEST(IsRfc3339Text, OnlyTheRfc3339Layout) {
  EXPECT_TRUE(IsRfc3339Text("2020-03-05T14:07:09Z"));
  EXPECT_TRUE(IsRfc3339Text("2020-03-05T14:07:09.999-07:00"));
  EXPECT_FALSE(IsRfc3339Text("2020-03-05"));
  EXPECT_FALSE(IsRfc3339Text("2020-03-05 14:07:09"));
  EXPECT_FALSE(IsRfc3339Text("Thu, 05 Mar 2020 14:07:09 UTC"));
}

}  // namespace
}  // namespace ostcli::detect
