/*
 * Pins down how single values are classified and how the set of kinds seen for a field is promoted
 * to one type, mostly through tables of cases. A plain in-order trial of the candidates serves as
 * the reference: each classification case runs through both it and Classify, so the shortcuts in
 * the fast path cannot drift from the trial order. The promotion cases then feed sets of
 * candidates, written by hand or collected from classified texts, to the groups. Results are
 * compared by candidate name so that a failure prints something readable.
 */
#include "detect/matchers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostcli::detect {
namespace {

using readers::Value;

// Trying DefaultTypes in order with Match: the definition Classify must
// agree with.
const Type* firstMatch(const Value& v) {
  for (const Type* t : DefaultTypes) {
    if (t->Match(v)) return t;
  }
  // Reached only by non-text values: String stands last in the order and accepts every text.
  return nullptr;
}

// A null result is a legitimate outcome here, so it gets a printable form instead of being
// dereferenced. The twelve names differ from one another, so comparing names is as strict as
// comparing addresses.
std::string nameOf(const Type* t) { return t ? std::string(t->Name()) : "<none>"; }

Value list(std::vector<Value> elems) { return Value::FromList(std::move(elems)); }

// A row's index is also its expected Id and its place in DefaultTypes. TypeSet uses Id as a bit
// number, so a duplicated or shifted Id would make two candidates look alike during promotion.
TEST(Candidates, NamesFieldTypesAndTrialOrder) {
  struct Case {
    const Type* type;
    const char* name;
    const char* field_type;
    bool repeated;
  } cases[] = {
      {&Integer, "integer", "INTEGER", false},
      {&Float, "float", "FLOAT", false},
      {&Double, "double", "DOUBLE", false},
      {&Boolean, "boolean", "BOOLEAN", false},
      {&Time, "timestamp", "TIMESTAMP", false},
      {&BooleanRepeated, "[]boolean", "BOOLEAN", true},
      {&TimeRepeated, "[]timestamp", "TIMESTAMP", true},
      {&IntegerRepeated, "[]int", "INTEGER", true},
      {&FloatRepeated, "[]float", "FLOAT", true},
      {&DoubleRepeated, "[]double", "DOUBLE", true},
      {&StringRepeated, "[]string", "STRING", true},
      {&String, "string", "STRING", false},
  };
  // Has to stop the test on a mismatch, because the loop below indexes DefaultTypes by the length
  // of this table.
  ASSERT_EQ(std::size(cases), DefaultTypes.size());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(DefaultTypes[i], cases[i].type);
    EXPECT_EQ(cases[i].type->Name(), cases[i].name);
    EXPECT_EQ(cases[i].type->FieldType(), cases[i].field_type);
    EXPECT_EQ(cases[i].type->Repeated(), cases[i].repeated);
    EXPECT_EQ(cases[i].type->Id(), static_cast<int>(i));
  }
}

// Many rows depend on trial order. "1" is an integer because Integer precedes Boolean, yet "1,0,1"
// is a boolean list because BooleanRepeated precedes IntegerRepeated. "[]" and "[null]" rule out
// no element kind, so the first list candidate, BooleanRepeated, wins. 9223372036854775808 is one
// past the signed 64-bit maximum and falls through to Float.
TEST(Classify, TextValues) {
  struct Case {
    const char* text;
    const Type* want;
  } cases[] = {
      {"42", &Integer},
      {"-7", &Integer},
      {"+7", &Integer},
      {"007", &Integer},
      {"1_000", &Float},
      {"9223372036854775807", &Integer},
      {"9223372036854775808", &Float},
      {"1.5", &Float},
      {"1e10", &Float},
      {"NaN", &Float},
      {"inf", &Float},
      {"-Infinity", &Float},
      {"0x1p-2", &Float},
      {"1e39", &Double},
      {"1e400", &String},
      {"0x10", &String},
      {"true", &Boolean},
      {"False", &Boolean},
      {"T", &Boolean},
      {"f", &Boolean},
      {"yes", &String},
      {"TRUE ", &String},
      {"1", &Integer},
      {"0", &Integer},
      {"2020-03-05", &Time},
      {"2020-03-05T14:07:09Z", &Time},
      {"2020-03-05 14:07:09,5", &Time},
      {"2020-03-05T14:07:09", &String},
      {"2020-02-30", &String},
      {"Thu, 05 Mar 2020 14:07:09 UTC", &Time},  // its comma does not make a list
      {"1,2,3", &IntegerRepeated},
      {"1,0,1", &BooleanRepeated},
      {"1.5,2", &FloatRepeated},
      {"1e39,2", &DoubleRepeated},
      {"1, 2", &String},
      {"a,b", &String},
      {"1,,2", &String},
      {"1,2,", &String},
      {",1", &String},
      {"true,false", &BooleanRepeated},
      {"2020-03-05,2020-03-06", &TimeRepeated},
      {"2020-03-05T14:07:09Z,2020/03/06", &TimeRepeated},
      {"2020-03-05,7", &String},
      {"[1,2]", &IntegerRepeated},
      {"[ 1, 2 ]", &IntegerRepeated},
      {"[-0, 9223372036854775807]", &IntegerRepeated},
      {"[9223372036854775808]", &FloatRepeated},
      {"[1.5, 2]", &FloatRepeated},
      {"[1e39]", &DoubleRepeated},
      {"[1e400]", &String},
      {"[\"a\", \"b\"]", &StringRepeated},
      {"[\"a\", null]", &StringRepeated},
      {"[]", &BooleanRepeated},
      {"[null]", &BooleanRepeated},
      {"[true, false, null]", &BooleanRepeated},
      {"[\"2020-03-05T14:07:09Z\", \"2020-03-05T14:07:09.5+01:00\"]", &TimeRepeated},
      {"[\"2020-03-05T14:07:09\\u005a\"]", &TimeRepeated},  // escapes are decoded first
      {"[\"2020-03-05\"]", &StringRepeated},  // JSON timestamps are RFC 3339 only
      {"[1, \"a\"]", &String},
      {"[[1]]", &String},
      {"[{}]", &String},
      {"[a]", &String},
      {"[1,2", &String},
      {"[1,2] ", &String},
      {"[1,2],[3]", &String},
      {"hello", &String},
      {"[1] x]", &String},
      // words: every first letter, and those that may still begin another kind
      {"Zulu", &String},
      {"e5", &String},
      {"abc,1", &String},
      {"Xmas,2020-03-05", &String},
      {"nan", &Float},
      {"Infinity", &Float},
      {"NaNa", &String},
      {"F,T", &BooleanRepeated},
      {"t,1", &BooleanRepeated},
      {"sale,new", &String},
      {"monday", &String},
      {"Sat, 07 Mar 2020 14:07:09 UTC", &Time},
      {"WEDNESDAY, 04-Mar-20 14:07:09 UTC", &Time},
      {"Mon Mar  2 14:07:09 2020,Tue Mar  3 14:07:09 2020", &TimeRepeated},
      {"2020/03/05T14:07:09Z", &String},
      {"2020-03-05x", &String},
      {"2020-03-05 14:07:09 -0700", &Time},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = Value::Text(c.text);
    EXPECT_EQ(nameOf(Classify(v)), nameOf(c.want));
    // Checking the reference against the same expectation shows which side is off when the two
    // disagree.
    EXPECT_EQ(nameOf(firstMatch(v)), nameOf(c.want));
  }
}

// Elements of a real list are judged by their kind, unlike those inside a JSON text. A null
// element rejects the whole list here, while "[\"a\", null]" as text is still a list of strings.
// Number elements are not text, so even 1 and 2 give no candidate, whereas the texts "1" and "2"
// give an integer list.
TEST(Classify, NonTextValues) {
  struct Case {
    const char* name;
    Value value;
    const Type* want;
  } cases[] = {
      {"boolean", Value::Bool(true), &Boolean},
      {"list of integer texts", list({Value::Text("1"), Value::Text("2")}), &IntegerRepeated},
      {"list of texts", list({Value::Text("1"), Value::Text("x")}), &StringRepeated},
      {"list of booleans", list({Value::Bool(true), Value::Bool(false)}), &BooleanRepeated},
      {"list of number texts", list({Value::Number("1"), Value::Number("2")}), nullptr},
      {"list with a null", list({Value::Text("a"), Value::Null()}), nullptr},
      {"list of text and boolean", list({Value::Text("a"), Value::Bool(true)}), nullptr},
      {"list of lists", list({list({Value::Text("a")})}), nullptr},
      {"number text", Value::Number("12.5"), nullptr},
      {"object", Value::FromObject({{"a", Value::Text("1")}}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nameOf(Classify(c.value)), nameOf(c.want));
    EXPECT_EQ(nameOf(firstMatch(c.value)), nameOf(c.want));
  }
}

TEST(Match, ListCandidatesAcceptTheirOwnRulesOnly) {
  // Later candidates still decide on their own rules, whatever came first.
  EXPECT_TRUE(StringRepeated.Match(Value::Text("[]")));
  // A null narrows nothing, so each list candidate accepts this text on its own; only the trial
  // order makes Classify answer BooleanRepeated.
  EXPECT_TRUE(IntegerRepeated.Match(Value::Text("[null]")));
  EXPECT_FALSE(StringRepeated.Match(Value::Text("a,b")));  // no comma lists of text
  EXPECT_TRUE(DoubleRepeated.Match(Value::Text("1.5,2")));
  // 1e39 is beyond the 32-bit float range but fits a double, so the first piece clears float32 and
  // leaves float64 set.
  EXPECT_FALSE(FloatRepeated.Match(Value::Text("1e39,2")));
  EXPECT_TRUE(String.Match(Value::Text("42")));
  EXPECT_FALSE(String.Match(Value::Bool(true)));
  EXPECT_FALSE(Double.Match(Value::Number("1.5")));
  // Only the integer, boolean and string list candidates look inside a real list. The timestamp,
  // float and double ones require a text value, so this and the next line fail whatever the
  // elements hold.
  EXPECT_FALSE(TimeRepeated.Match(list({Value::Text("2020-03-05")})));
  EXPECT_FALSE(FloatRepeated.Match(list({Value::Text("1.5")})));
}

// Groups are tried in order and one answers only if it contains every observed candidate. For
// Integer with IntegerRepeated, the number group lacks the list and the list group lacks the
// scalar, so the third group decides and gives IntegerRepeated. Double with DoubleRepeated shares
// no group, hence no result.
TEST(PromoteTypes, Resolution) {
  struct Case {
    const char* name;
    // Held as a bit mask, so the order in which a row names its candidates has no effect.
    TypeSet observed;
    const Type* want;
  } cases[] = {
      {"integer", {&Integer}, &Integer},
      {"integer float", {&Integer, &Float}, &Float},
      {"integer double", {&Integer, &Double}, &Double},
      {"float double", {&Float, &Double}, &Double},
      {"integer float string", {&Integer, &Float, &String}, &String},
      {"integer and its list", {&Integer, &IntegerRepeated}, &IntegerRepeated},
      {"lists of numbers", {&IntegerRepeated, &FloatRepeated}, &FloatRepeated},
      {"string and its list", {&String, &StringRepeated}, &StringRepeated},
      {"time string", {&Time, &String}, &String},
      {"boolean and its list", {&Boolean, &BooleanRepeated}, &BooleanRepeated},
      {"float and its list", {&Float, &FloatRepeated}, &FloatRepeated},
      {"time and its list", {&Time, &TimeRepeated}, &TimeRepeated},
      {"time integer", {&Time, &Integer}, nullptr},
      {"boolean integer", {&Boolean, &Integer}, nullptr},
      {"float with integer list", {&Float, &IntegerRepeated}, nullptr},
      {"double and its list", {&Double, &DoubleRepeated}, nullptr},
      {"boolean list integer list", {&BooleanRepeated, &IntegerRepeated}, nullptr},
      {"empty", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nameOf(PromoteTypes().Resolve(c.observed)), nameOf(c.want));
  }
}

// Joins the two stages: texts are classified first, then the collected set is promoted. "1.5" and
// "[1.5,2.5]" give Float and FloatRepeated, which only the fourth group holds together.
TEST(PromoteTypes, ObservedSetsFromValues) {
  struct Case {
    const char* name;
    std::vector<const char*> texts;
    const Type* want;
  } cases[] = {
      {"date and integer", {"2020-03-05", "42"}, nullptr},
      {"double and double list", {"1e39", "[1e39]"}, nullptr},
      {"float and float list", {"1.5", "[1.5,2.5]"}, &FloatRepeated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TypeSet seen;
    // Add dereferences its argument, which holds here because a non-empty text always classifies
    // to some candidate, String at the latest.
    for (const char* t : c.texts) seen.Add(Classify(Value::Text(t)));
    EXPECT_EQ(nameOf(PromoteTypes().Resolve(seen)), nameOf(c.want));
  }
}

TEST(GroupedType, WidestObservedMemberNeverAnUnobservedOne) {
  GroupedType g{&Integer, &Float, &Double, &String};
  // The result moves along the members only when one was observed, so it stays at Float after
  // passing Double and String.
  EXPECT_EQ(g.Resolve({&Float}), &Float);  // String is wider but was not seen
  // Boolean's bit lies outside the mask of members, which rejects the set.
  EXPECT_EQ(g.Resolve({&Boolean}), nullptr);
  // The empty set returns before the members are looked at.
  EXPECT_EQ(g.Resolve({}), nullptr);
}

}  // namespace
}  // namespace ostcli::detect
