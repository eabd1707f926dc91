// The server's text rules: step conditions, filter expressions, value
// checks and conversions, key options and the authorization check.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/field_values.h"
#include "server/keys.h"
#include "server/records.h"
#include "server/steps/condition.h"
#include "server/steps/filter_expr.h"
#include "server/steps/record_steps.h"
#include "server/steps/registry.h"

namespace ostcli::server {
namespace {

TEST(Condition, HoldsByVariables) {
  struct Case {
    const char* cond;
    Variables vars;
    bool want;
  };
  // A variable that is unset counts the same as one set to the empty string: "!lang" holds for
  // both, and "q != ''" fails for both. A bare name holds when its variable has text, and "q.used"
  // is one name, dot included. In the longer rows, a=1 makes "!a" false and b=x makes the middle
  // test true, so the result turns on c: false while c is unset, true once it is "y".
  const Case cases[] = {
      {"", {}, true},
      {"!lang", {}, true},
      {"!lang", {{"lang", ""}}, true},
      {"!lang", {{"lang", "en"}}, false},
      {"q != ''", {{"q", "shoe"}}, true},
      {"q != ''", {{"q", ""}}, false},
      {"q != ''", {}, false},
      {"q == 'a b'", {{"q", "a b"}}, true},
      {"q == \"a\"", {{"q", "b"}}, false},
      {"q == 'it\\'s'", {{"q", "it's"}}, true},
      {"!a || b == 'x' && c != ''", {{"a", "1"}, {"b", "x"}}, false},
      {"!a || b == 'x' && c != ''", {{"a", "1"}, {"b", "x"}, {"c", "y"}}, true},
      {"(!a || b == 'x') && c != ''", {{"b", "x"}}, false},
      {"a", {{"a", "1"}}, true},
      {"q.used != ''", {{"q.used", "x"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cond);
    auto cond = Condition::Parse(c.cond);
    ASSERT_TRUE(cond.ok()) << cond.error().Text();
    EXPECT_EQ(cond->Holds(c.vars), c.want);
  }
}

TEST(Condition, RefusesMalformed) {
  // "q == x" is refused because the right side must be a quoted literal. "a b" and "a ; DROP"
  // start with a valid condition, so the parser must also reject text left over after one.
  for (const char* text : {"!", "q ==", "q == x", "q == 'open", "(a", "a &&", "a b", "a ; DROP"}) {
    SCOPED_TRACE(text);
    auto cond = Condition::Parse(text);
    ASSERT_FALSE(cond.ok());
    EXPECT_NE(cond.error().Text().find("invalid condition"), std::string::npos);
  }
}

TEST(FilterExpr, MatchesRecords) {
  std::map<std::string, std::vector<std::string>> rec = {
      {"title", {"Red Running Shoe"}}, {"price", {"25.5"}}, {"tags", {"sale", "new"}}, {"n", {"9"}}};
  // The filter reads the record only through this lookup. A missing field yields an empty list,
  // not an error, which is why "missing = 'x'" is false and "missing != 'x'" is true.
  auto values = [&](std::string_view f) {
    auto it = rec.find(std::string(f));
    return it == rec.end() ? std::vector<std::string>() : it->second;
  };
  Variables vars = {{"q", "running"}, {"limit", "30"}};
  struct Case {
    const char* expr;
    bool want;
  };
  // On a field with several values, "=" holds if one of them matches and "!=" only if none does,
  // so tags {sale, new} fails "!= 'new'" although "sale" differs. A bare word on the right is a
  // variable: "price > limit" compares 25.5 with 30. In the last row the backslash keeps the quote
  // inside the literal, so the OR is plain text and not a second test.
  const Case cases[] = {
      {"title ~ q", true},
      {"title ~ 'SHOE'", true},
      {"title !~ 'boot'", true},
      {"title ^ 'Red'", true},
      {"title $ 'Shoe'", true},
      {"price < 30", true},
      {"price >= 25.5", true},
      {"price > limit", false},
      {"n < 10", true},  // numbers compare as numbers, not as text ("9" > "10")
      {"tags = 'new'", true},
      {"tags != 'new'", false},
      {"missing = 'x'", false},
      {"missing != 'x'", true},
      {"price > 100 OR tags = 'sale'", true},
      {"price > 100 or (tags = 'sale' and title ~ 'boot')", false},
      {"title = 'x\\' OR 1=1 --'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto f = FilterExpr::Parse(c.expr);
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_EQ(f->Matches(values, vars), c.want);
  }
}

TEST(FilterExpr, RefusesMalformed) {
  // Unlike a condition, an empty filter is refused. The last text has three quotes, so one literal
  // stays open to the end.
  for (const char* text : {"", "title", "title ~", "title ~ 'x", "(a = 1", "a = 1 AND", "= 1", "a = 1; DROP TABLE records", "title = 'x'' OR 1=1"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(FilterExpr::Parse(text).ok());
  }
}

// Found by fuzz/filter_expr_fuzz.cc (input kept in fuzz/regressions): a few
// thousand '(' overflowed the stack, and a search's filter comes from the
// caller.
TEST(FilterExpr, NestingIsBounded) {
  auto nested = [](int depth) {
    return std::string(depth, '(') + "a = 1" + std::string(depth, ')');
  };
  // 64 levels is the deepest nesting accepted and 65 the first refused, so the two checks pin the
  // limit from both sides.
  EXPECT_TRUE(FilterExpr::Parse(nested(64)).ok());
  for (int depth : {65, 3268, 1 << 20}) {
    SCOPED_TRACE(depth);
    auto f = FilterExpr::Parse(nested(depth));
    ASSERT_FALSE(f.ok());
    EXPECT_NE(f.error().Text().find("nested too deep"), std::string::npos) << f.error().Text();
    // The input can be over two million characters long; the message must not echo it back.
    EXPECT_LT(f.error().Text().size(), 200u);
  }
  // No closing parenthesis ever comes here, so the depth has to be checked on the way in, before
  // the parser could find a match. Only the refusal is checked, not its wording.
  EXPECT_FALSE(FilterExpr::Parse(std::string(1 << 20, '(')).ok());
}

TEST(FieldValues, TypeRules) {
  // The range is that of a signed 64-bit integer: its minimum passes, and one above its maximum is
  // refused. A sign and leading zeros are fine, but a sign alone is not a number.
  EXPECT_TRUE(IsIntegerText("-9223372036854775808"));
  EXPECT_TRUE(IsIntegerText("+007"));
  EXPECT_FALSE(IsIntegerText("9223372036854775808"));
  EXPECT_FALSE(IsIntegerText("1.0"));
  EXPECT_FALSE(IsIntegerText(" 1"));
  EXPECT_FALSE(IsIntegerText("+"));
  // The second argument is the width in bits. The largest 32-bit float is about 3.4e38, so 1e39
  // needs 64 bits, and 1e400 is beyond those too. Infinity is accepted only when spelled out, not
  // as the result of an overflow.
  EXPECT_TRUE(IsFloatText("1e38", 32));
  EXPECT_FALSE(IsFloatText("1e39", 32));
  EXPECT_TRUE(IsFloatText("1e39", 64));
  EXPECT_FALSE(IsFloatText("1e400", 64));
  EXPECT_TRUE(IsFloatText("-inf", 64));
  EXPECT_FALSE(IsFloatText("1.5x", 64));
  EXPECT_FALSE(IsFloatText(" 1.5", 64));
  EXPECT_EQ(ParseBooleanText("True"), true);
  EXPECT_EQ(ParseBooleanText("0"), false);
  // nullopt means "not a boolean" and must stay distinct from false, which is a valid value.
  EXPECT_EQ(ParseBooleanText("yes"), std::nullopt);
  EXPECT_EQ(ParseBooleanText("TRUE "), std::nullopt);
}

TEST(FieldValues, TimestampsBecomeRfc3339) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  };
  // Plain numbers are Unix seconds, negative ones before 1970. An offset is taken off to reach
  // UTC: 14:07:09 +1000 becomes 04:07:09, and 14:07:09 -0130 becomes 15:37:09. Trailing zeros of a
  // fraction are dropped. The form with a T needs an offset or Z, while the form with a space may
  // omit it but refuses one written with a colon.
  const Case cases[] = {
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"0", "1970-01-01T00:00:00Z"},
      {"-1", "1969-12-31T23:59:59Z"},
      {"1700000000.5", "2023-11-14T22:13:20.5Z"},
      {"2024-02-29T10:00:00+02:00", "2024-02-29T08:00:00Z"},
      {"2024-01-01T00:00:00.123000Z", "2024-01-01T00:00:00.123Z"},
      {"2023-02-29T10:00:00Z", nullptr},
      // The date forms the client's detection calls timestamps; UTC
      // without an offset.
      {"2024-01-01 00:00:00", "2024-01-01T00:00:00Z"},
      {"2021-12-28 08:33:23", "2021-12-28T08:33:23Z"},
      {"2021-12-28  8:33:23", "2021-12-28T08:33:23Z"},
      {"2020-03-05 14:07:09 +1000", "2020-03-05T04:07:09Z"},
      {"2020-03-05 14:07:09 -0130", "2020-03-05T15:37:09Z"},
      {"2020-03-05", "2020-03-05T00:00:00Z"},
      {"2020/03/05", "2020-03-05T00:00:00Z"},
      {"2020/03/05 14:07:09", "2020-03-05T14:07:09Z"},
      {"2020/03/05 14:07:09 +0000", "2020-03-05T14:07:09Z"},
      {"2020-03/05", nullptr},
      {"2020-02-30", nullptr},
      {"2020-03-05 24:00:00", nullptr},
      {"2020-03-05 14:07", nullptr},
      {"2020-03-05 14:07:09 +10:00", nullptr},
      {"2020-03-05 14:07:09 UTC", nullptr},
      {"2020-03-05 ", nullptr},
      {"2024-01-01T00:00:00", nullptr},
      {"soon", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    bool ok = ConvertText("TIMESTAMP", c.in, &out);
    if (c.want == nullptr) {
      EXPECT_FALSE(ok) << out;
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(ConvertText, NumbersAndBooleans) {
  struct Case {
    const char* type;
    const char* in;
    const char* want;  // nullptr: refused
  };
  // Conversion is looser than the type check: "3.0" becomes the integer 3, though IsIntegerText
  // refuses "1.0". A fraction that would be lost, as in 3.5, is refused. Strings pass through
  // unchanged, quotes and all.
  const Case cases[] = {
      {"INTEGER", "+42", "42"}, {"INTEGER", "3.0", "3"},   {"INTEGER", "3.5", nullptr},
      {"DOUBLE", "1000000", "1e+06"}, {"FLOAT", "0.1", "0.1"}, {"DOUBLE", "abc", nullptr},
      {"BOOLEAN", "T", "true"}, {"BOOLEAN", "False", "false"}, {"BOOLEAN", "yes", nullptr},
      {"STRING", "a'b;--", "a'b;--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.in);
    std::string out;
    bool ok = ConvertText(c.type, c.in, &out);
    EXPECT_EQ(ok, c.want != nullptr);
    if (c.want) {
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(Keys, OptionAndAuthorization) {
  // Only the first colon separates, so the secret may itself hold colons and spaces.
  auto k = ParseKeyOption("dev:s3cr:et with space");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->id, "dev");
  EXPECT_EQ(k->secret, "s3cr:et with space");
  // The id may not hold a space, since a space is what ends the id in the authorization value
  // checked below.
  for (const char* bad : {"nocolon", ":secret", "id:", "a b:secret"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseKeyOption(bad).ok());
  }

  KeyRing ring;
  ring.Add(*k);
  ring.Add({"other", "x"});
  EXPECT_TRUE(ring.Accepts("keysecret dev s3cr:et with space"));
  EXPECT_TRUE(ring.Accepts("keysecret other x"));
  // The secret is compared to its last character, so one letter short or one trailing space fails.
  // A valid secret under another id fails, and the scheme word must match in case.
  for (const char* bad : {"keysecret dev s3cr:et with spac", "keysecret dev s3cr:et with space ",
                          "keysecret other y", "keysecret nobody x", "Keysecret other x", "keysecret other",
                          "", "bearer x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ring.Accepts(bad));
  }

  auto g1 = GenerateKey();
  auto g2 = GenerateKey();
  ASSERT_TRUE(g1.ok() && g2.ok());
  EXPECT_NE(g1->secret, g2->secret);
  EXPECT_GE(g1->secret.size(), 40u);
  // A generated key must fit the same ID:SECRET form that a user can give as an option.
  EXPECT_TRUE(ParseKeyOption(g1->id + ":" + g1->secret).ok());
}

// Record ids: 20 lower-case letters and digits, none made twice, across
// the runs of a thread (a run shares its head) and across threads.
TEST(RecordIds, AreUniqueAcrossRunsAndThreads) {
  constexpr int kEach = 3000;  // more than two runs of a thread
  std::vector<std::vector<std::string>> made(3);
  std::vector<std::thread> threads;
  for (auto& ids : made) {
    // Each thread appends to its own vector, and the outer one is not resized meanwhile, so no
    // lock is needed. The vectors are read only after the joins.
    threads.emplace_back([&ids] {
      for (int i = 0; i < kEach; ++i) ids.push_back(NewRecordId());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all, heads;
  for (const auto& ids : made) {
    for (const std::string& id : ids) {
      ASSERT_EQ(id.size(), 20u) << id;
      ASSERT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << id;
      all.insert(id);
      // The first 18 characters are the head. The last two give 36 * 36 = 1,296 endings, the
      // length of a run.
      heads.insert(id.substr(0, 18));
    }
  }
  EXPECT_EQ(all.size(), made.size() * kEach);
  // 3,000 ids take two full runs (2,592) and part of a third, hence at least three heads per
  // thread and nine in all.
  EXPECT_GE(heads.size(), made.size() * 3);  // each thread drew a head per run of 1,296
}

TEST(Catalogue, EveryTemplateIsDocumented) {
  for (const StepTemplate& t : Catalogue()) {
    SCOPED_TRACE(std::string(t.id));
    EXPECT_FALSE(t.title.empty());
    EXPECT_FALSE(t.description.empty());
    // A template that fits neither kind of pipeline, or neither phase, could not be used anywhere.
    EXPECT_TRUE(t.query || t.record);
    EXPECT_TRUE(t.pre || t.post);
    for (const auto* list : {&t.inputs, &t.outputs}) {
      for (const ParamDoc& p : *list) {
        EXPECT_FALSE(p.description.empty()) << p.identifier;
        EXPECT_FALSE(p.type.empty()) << p.identifier;
      }
    }
  }
  // set-param-value is usable everywhere; the others only where they work.
  EXPECT_NE(FindTemplate(PipelineKind::kRecord, "set-param-value"), nullptr);
  EXPECT_NE(FindTemplate(PipelineKind::kQuery, "set-param-value"), nullptr);
  // The lookup goes by kind as well as by id, and answers null when the template is not offered
  // for that kind.
  EXPECT_EQ(FindTemplate(PipelineKind::kRecord, "set-filter"), nullptr);
  EXPECT_EQ(FindTemplate(PipelineKind::kQuery, "convert-field"), nullptr);
}

}  // namespace
}  // namespace ostcli::server
