/*
 * Checks how single texts are written as YAML scalars, what plain ones resolve to and how keys
 * sort, using tables of inputs and exact results. The style cases run through a real emitter:
 * asValue puts the text in the value position of a one-entry mapping, asKey in the key position,
 * so quoting, folding and block layout are compared byte for byte. ResolvePlain and NaturalKeyLess
 * are called directly.
 */
#include "pipelinedoc/yaml_scalar.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipelinedoc/yaml_emitter.h"

namespace ostcli::pipelinedoc {
namespace {

// "key: <value>" as the emitter writes it, for one value.
std::string asValue(std::string_view s) {
  // The buffer is declared before the emitter that holds its address, so it is destroyed after it.
  // In a mapping the emitter takes nodes in turn as key and value, so the order of the two Text
  // calls decides which role the tested text gets.
  std::string out;
  YamlEmitter e(&out);
  e.BeginDocument();
  e.BeginMapping();
  e.Text("key");
  e.Text(s);
  e.EndMapping();
  e.EndDocument();
  return out;
}

// "<key>: v" as the emitter writes it, for one key.
std::string asKey(std::string_view s) {
  // The tested text comes first here and so becomes the key. The value "v" is constant, which
  // leaves the key as the only cause of differences in the output.
  std::string out;
  YamlEmitter e(&out);
  e.BeginDocument();
  e.BeginMapping();
  e.Text(s);
  e.Text("v");
  e.EndMapping();
  e.EndDocument();
  return out;
}

// The texts are std::string so that built ones, such as 400 nines, fit in the same table; the name
// only labels a failure.
struct ScalarCase {
  const char* name;
  std::string text;
  std::string want;
};

TEST(YamlScalarTest, ValueStyles) {
  // In the literal blocks, "|-" stands for no final break, "|" for one, and "|+" for several or
  // for a text that is only a break. The digit states the indentation where the text starts with a
  // blank or a break, since a reader could not infer it: " lead\nx" gives "|2-", and its first
  // line has three blanks, two of indentation and one of text.
  const ScalarCase cases[] = {
      // Texts that would read back as another kind are double-quoted.
      {"four-decimal weight", "1.0000", "key: \"1.0000\"\n"},
      {"empty", "", "key: \"\"\n"},
      {"boolean", "true", "key: \"true\"\n"},
      {"YAML 1.1 boolean n", "n", "key: \"n\"\n"},
      {"null word", "null", "key: \"null\"\n"},
      {"tilde", "~", "key: \"~\"\n"},
      {"base 60", "12:30", "key: \"12:30\"\n"},
      {"hex integer", "0x1F", "key: \"0x1F\"\n"},
      {"octal integer", "0o17", "key: \"0o17\"\n"},
      {"underscored integer", "1_000", "key: \"1_000\"\n"},
      {"exponent float", "1e5", "key: \"1e5\"\n"},
      {"leading dot float", ".5", "key: \".5\"\n"},
      {"negative infinity", "-.inf", "key: \"-.inf\"\n"},
      {"date", "2001-12-14", "key: \"2001-12-14\"\n"},
      {"date and time", "2001-12-14 21:59:43", "key: \"2001-12-14 21:59:43\"\n"},
      // Plain where YAML allows it.
      {"condition", "q != ''", "key: q != ''\n"},
      {"filter", "title ~ q", "key: title ~ q\n"},
      {"colon without blank", "a:b", "key: a:b\n"},
      {"hash without blank", "a#b", "key: a#b\n"},
      {"label weights", "query:1.0,title:1.0", "key: query:1.0,title:1.0\n"},
      {"apostrophe inside", "it's", "key: it's\n"},
      {"dash without blank", "-dash", "key: -dash\n"},
      {"huge number is a text", std::string(400, '9'), "key: " + std::string(400, '9') + "\n"},
      {"non-ASCII", "caf\u00e9 \u00fcber", "key: caf\u00e9 \u00fcber\n"},
      // Plain is not allowed: single quotes.
      {"indicator first", "!lang", "key: '!lang'\n"},
      {"colon blank", "a: b", "key: 'a: b'\n"},
      {"colon at end", "x:", "key: 'x:'\n"},
      {"comment start", "#x", "key: '#x'\n"},
      {"blank hash", "a #b", "key: 'a #b'\n"},
      {"leading blank", " brand", "key: ' brand'\n"},
      {"trailing blank", "trail ", "key: 'trail '\n"},
      {"dash blank", "- dash", "key: '- dash'\n"},
      {"document marker", "---x", "key: '---x'\n"},
      {"quotes doubled", "'quoted'", "key: '''quoted'''\n"},
      // Quotes cannot carry it: double quotes with escapes.
      {"tab", "tab\tin", "key: \"tab\\tin\"\n"},
      {"carriage return", "cr\rhere", "key: \"cr\\rhere\"\n"},
      {"emoji escaped", "emoji \U0001F600 here", "key: \"emoji \\U0001F600 here\"\n"},
      {"control", std::string("a\x01z"), "key: \"a\\x01z\"\n"},
      {"byte order mark", "bom\ufeffx", "key: \"bom\\uFEFFx\"\n"},
      {"blank before break", "trail \nx", "key: \"trail \\nx\"\n"},
      {"line separator", "ls\u2028x", "key: \"ls\\Lx\"\n"},
      {"paragraph separator", "a\u2029\nb", "key: \"a\\P\\nb\"\n"},
      // Line feeds: literal blocks with indentation and chomping indicators.
      {"two lines", "multi\nline", "key: |-\n  multi\n  line\n"},
      {"final break", "multi\nline\n", "key: |\n  multi\n  line\n"},
      {"two final breaks", "multi\nline\n\n", "key: |+\n  multi\n  line\n\n"},
      {"only a break", "\n", "key: |2+\n\n"},
      {"leading blank line", " lead\nx", "key: |2-\n   lead\n  x\n"},
      {"empty line inside", "a\n\nb", "key: |-\n  a\n\n  b\n"},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asValue(c.text), c.want);
  }
}

// A fold comes at the first single blank met after the line has passed column 80, so lines may run
// over. In the first case the line up to "all" ends at column 78 and its blank stays; "fields"
// takes it to 85, and the next blank becomes a break, which a reader turns back into one blank.
TEST(YamlScalarTest, FoldingAtWidth80) {
  const std::string x85(85, 'x');
  // In the non-ASCII case a word has 7 characters but 11 bytes. Ten words after "key: " end at
  // column 5 + 70 + 9 = 84 and the fold follows; counted in bytes, seven words would already reach
  // 5 + 77 + 6 = 88 and fold too early.
  const ScalarCase cases[] = {
      {"description",
       "Fields are specified in the parameter `fields`. If not specified then all fields are "
       "returned.",
       "key: Fields are specified in the parameter `fields`. If not specified then all fields\n"
       "  are returned.\n"},
      // A word running past 80 breaks at the next blank.
      {"long word", x85 + " tail", "key: " + x85 + "\n  tail\n"},
      // Never at a run of blanks, which would change the text.
      {"double blank", x85 + "  two", "key: " + x85 + "  two\n"},
      // Columns count characters, not bytes.
      {"non-ASCII words",
       "\u00fcn\u00efc\u00f6d\u00e9 \u00fcn\u00efc\u00f6d\u00e9 \u00fcn\u00efc\u00f6d\u00e9 "
       "\u00fcn\u00efc\u00f6d\u00e9 \u00fcn\u00efc\u00f6d\u00e9 \u00fcn\u00efc\u00f6d\u00e9 "
       "\u00fcn\u00efc\u00f6d\u00e9 \u00fcn\u00efc\u00f6d\u00e9 \u00fcn\u00efc\u00f6d\u00e9 "
       "\u00fcn\u00efc\u00f6d\u00e9 \u00fcn\u00efc\u00f6d\u00e9",
       "key: \u00fcn\u00efc\u00f6d\u00e9 \u00fcn\u00efc\u00f6d\u00e9 \u00fcn\u00efc\u00f6d\u00e9 "
       "\u00fcn\u00efc\u00f6d\u00e9 \u00fcn\u00efc\u00f6d\u00e9 \u00fcn\u00efc\u00f6d\u00e9 "
       "\u00fcn\u00efc\u00f6d\u00e9 \u00fcn\u00efc\u00f6d\u00e9 \u00fcn\u00efc\u00f6d\u00e9 "
       "\u00fcn\u00efc\u00f6d\u00e9\n  \u00fcn\u00efc\u00f6d\u00e9\n"},
      {"single-quoted",
       "\"quoted quoted quoted quoted quoted quoted quoted quoted quoted quoted quoted quoted "
       "quoted quoted \"",
       "key: '\"quoted quoted quoted quoted quoted quoted quoted quoted quoted quoted quoted\n"
       "  quoted quoted quoted \"'\n"},
      {"double-quoted",
       "line\nlong long long long long long long long long long long long long long long long "
       "long long long long \nend",
       "key: \"line\\nlong long long long long long long long long long long long long long\n"
       "  long long long long long long \\nend\"\n"},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asValue(c.text), c.want);
  }
}

TEST(YamlScalarTest, KeyStyles) {
  // The two lengths sit on either side of the simple key limit. The shorter one also runs well
  // past column 80, which is what shows that the folding width does not apply to keys.
  const std::string k128(128, 'k'), k129(129, 'k');
  const ScalarCase cases[] = {
      {"plain", "minCount", "minCount: v\n"},
      {"boolean word", "true", "\"true\": v\n"},
      {"empty", "", "\"\": v\n"},
      {"indicator", "!x", "'!x': v\n"},
      // Keys never fold.
      {"128 bytes", k128, k128 + ": v\n"},
      // Longer keys and keys with breaks take the explicit form.
      {"129 bytes", k129, "? " + k129 + "\n: v\n"},
      {"two lines", "a\nb", "? |-\n  a\n  b\n: v\n"},
  };
  for (const ScalarCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asKey(c.text), c.want);
  }
}

TEST(YamlScalarTest, InvalidUtf8IsWrittenAsBinary) {
  // The bytes 0x61 0xFF regroup into the six-bit values 24, 31 and 60 (the last padded with zero
  // bits), which base64 writes as Y, f and 8, with "=" filling the fourth place.
  EXPECT_EQ(asValue(std::string("a\xff")), "key: !!binary Yf8=\n");
}

TEST(YamlScalarTest, ResolvePlain) {
  // Several rows mark limits. 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit
  // integer, yet a plus sign makes it a float. 1e999 is beyond the range of a double and stays a
  // text. In "1:70" the second part is not below 60, so it is no base-60 number.
  struct {
    const char* text;
    PlainKind want;
  } cases[] = {
      {"", PlainKind::kNull},          {"~", PlainKind::kNull},
      {"Null", PlainKind::kNull},      {"Yes", PlainKind::kBool},
      {"OFF", PlainKind::kBool},       {"yes please", PlainKind::kText},
      {"0", PlainKind::kInt},          {"-12", PlainKind::kInt},
      {"0b101", PlainKind::kInt},      {"18446744073709551615", PlainKind::kInt},
      {"+18446744073709551615", PlainKind::kFloat},
      {"1.5e-3", PlainKind::kFloat},   {"1e999", PlainKind::kText},
      {"._5", PlainKind::kText},       {".5_0", PlainKind::kFloat},
      {"1:20:30", PlainKind::kFloat},  {"1:70", PlainKind::kText},
      {"2001-02-29", PlainKind::kText},  // not a day of that year
      {"2000-02-29", PlainKind::kTimestamp},
      {"2001-12-14T21:59:43.1+05:00", PlainKind::kTimestamp},
      {"2001-12-14T21:59:43", PlainKind::kText},  // "T" form needs a zone
      {"q != ''", PlainKind::kText},   {"+", PlainKind::kText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolvePlain(c.text), c.want) << c.text;
  }
}

TEST(YamlScalarTest, NaturalKeyOrder) {
  // The input order works against the wanted one: "a10" stands before "a2", and "a01" before "a1b"
  // before "a1". As the sort is stable, a comparator that took such keys as equal would leave them
  // in this order and fail the test.
  std::vector<std::string> keys = {"b",   "a10", "a2",  "a_x", "ab", "A",
                                   "a",   "a01", "a1b", "a1",  "10", "9"};
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& a, const std::string& b) { return NaturalKeyLess(a, b); });
  // Digit runs by value ("a2" before "a10"); a shorter run first on equal
  // value ("a1b" before "a01"); non-letters before letters ("a_x" first).
  EXPECT_EQ(keys, (std::vector<std::string>{"9", "10", "A", "a", "a_x", "a1", "a1b", "a01", "a2",
                                            "a10", "ab", "b"}));
}

}  // namespace
}  // namespace ostcli::pipelinedoc
