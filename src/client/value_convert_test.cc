/*
 * Checks the conversions to and from protocol values, the Struct and Map pair, and the Key
 * helpers. Most tests are tables: a loop runs each row through the function, with SCOPED_TRACE
 * adding the row's name to a failure. Error texts are compared in full, so a change of wording in
 * the converters has to be made here too. In the loops over Results, ASSERT checks stop a test
 * before it reads a Result that is in the wrong state.
 */
#include "client/value_convert.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "absl/time/time.h"
#include "client/record.h"
#include "client/value.h"

namespace ostcli::client {
namespace {

using protoutil::ProtoValue;

ProtoValue Single(std::string s) {
  ProtoValue v;
  v.set_single(std::move(s));
  return v;
}

// The repeated member is selected by the first add, so an empty vector would give a value with
// nothing set, unlike protoutil::Value for an empty list.
ProtoValue Repeated(std::vector<std::string> texts) {
  ProtoValue v;
  for (auto& t : texts) v.mutable_repeated()->add_values(t);
  return v;
}

// The text each scalar becomes on the wire, through Single and Value alike.
TEST(ValueConvertTest, ScalarTexts) {
  // The float rows pin both points where the exponent form starts: 100000 stays plain but 1000000
  // becomes 1e+06, and 0.0001 stays plain but 0.00001 becomes 1e-05. The integer limits show that
  // whole numbers do not pass through a double, which could not hold 18446744073709551615 exactly.
  struct Case {
    const char* name;
    LocalValue in;
    std::string want;
  } cases[] = {
      {"int", LocalValue::Int(42), "42"},
      {"negative int", LocalValue::Int(-7), "-7"},
      {"int64 min", LocalValue::Int(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", LocalValue::Uint(std::numeric_limits<uint64_t>::max()),
       "18446744073709551615"},
      {"true", LocalValue::Bool(true), "true"},
      {"false", LocalValue::Bool(false), "false"},
      {"million", LocalValue::Float64(1000000), "1e+06"},
      {"hundred thousand", LocalValue::Float64(100000), "100000"},
      {"half", LocalValue::Float64(0.5), "0.5"},
      {"small", LocalValue::Float64(0.0001), "0.0001"},
      {"smaller", LocalValue::Float64(0.00001), "1e-05"},
      {"digits", LocalValue::Float64(1234567), "1.234567e+06"},
      {"3.25", LocalValue::Float64(3.25), "3.25"},
      {"negative zero", LocalValue::Float64(-0.0), "-0"},
      {"nan", LocalValue::Float64(std::nan("")), "NaN"},
      {"inf", LocalValue::Float64(std::numeric_limits<double>::infinity()), "+Inf"},
      {"-inf", LocalValue::Float64(-std::numeric_limits<double>::infinity()), "-Inf"},
      // A 32-bit float is written at its own precision, not widened.
      {"float32 0.1", LocalValue::Float32(0.1f), "0.1"},
      {"float64 of float32 0.1", LocalValue::Float64(static_cast<double>(0.1f)),
       "0.10000000149011612"},
      {"text", LocalValue::Text("héllo"), "héllo"},
      {"empty text", LocalValue::Text(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProtoValue> s = protoutil::Single(c.in);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->single(), c.want);
    Result<ProtoValue> v = protoutil::Value(c.in);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    // single() also returns an empty string when another member is set, so for the empty text only
    // this check proves that a text was really produced.
    EXPECT_EQ(v->value_case(), ProtoValue::kSingle);
    EXPECT_EQ(v->single(), c.want);
  }
}

// The rows before 1970 tell rounding down from cutting off the fraction: 1.5 seconds before gives
// -2 and not -1, and one nanosecond before gives -1 and not 0.
TEST(ValueConvertTest, TimesAreWholeSecondsRoundedDown) {
  struct Case {
    const char* name;
    absl::Time t;
    std::string want;
  } cases[] = {
      {"epoch", absl::UnixEpoch(), "0"},
      {"1.9s after", absl::UnixEpoch() + absl::Milliseconds(1900), "1"},
      {"1.5s before", absl::UnixEpoch() - absl::Milliseconds(1500), "-2"},
      {"1ns before", absl::UnixEpoch() - absl::Nanoseconds(1), "-1"},
      {"2021", absl::FromUnixSeconds(1609459200), "1609459200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProtoValue> v = protoutil::Value(LocalValue::Time(c.t));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->single(), c.want);
  }
  // A key value is never a time.
  Result<ProtoValue> s = protoutil::Single(LocalValue::Time(absl::UnixEpoch()));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "expected single value, got time.Time");
}

TEST(ValueConvertTest, ValueShapes) {
  // The lambda uses EXPECT because gtest's ASSERT macros need a function that returns void. The
  // case check matters for the empty list below, as values() would be empty for an unset value as
  // well.
  auto repeated = [](const Result<ProtoValue>& v) {
    EXPECT_TRUE(v.ok());
    EXPECT_EQ(v->value_case(), ProtoValue::kRepeated);
    return std::vector<std::string>(v->repeated().values().begin(),
                                    v->repeated().values().end());
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(repeated(protoutil::Value(LocalValue::TextList({"a", "b"}))), (V{"a", "b"}));
  EXPECT_EQ(repeated(protoutil::Value(LocalValue::TextList({}))), V{});
  EXPECT_EQ(repeated(protoutil::Value(LocalValue::IntList({1, -2}))), (V{"1", "-2"}));
  // 0.1f is held widened to a double, so this passes only if Value formats the elements with 32
  // bits.
  EXPECT_EQ(repeated(protoutil::Value(LocalValue::Float32List({0.1f, 1e6f}))),
            (V{"0.1", "1e+06"}));
  EXPECT_EQ(repeated(protoutil::Value(LocalValue::Float64List({0.1, 2.5}))), (V{"0.1", "2.5"}));
  // A JSON array: elements by their text, number texts kept literally.
  EXPECT_EQ(repeated(protoutil::Value(LocalValue::List(
                {LocalValue::Text("x"), LocalValue::NumberText("1.50"), LocalValue::Bool(true),
                 LocalValue::Float64(1e6)}))),
            (V{"x", "1.50", "true", "1e+06"}));

  // Number texts keep their literal form; Single refuses them.
  Result<ProtoValue> num = protoutil::Value(LocalValue::NumberText("1.50"));
  ASSERT_TRUE(num.ok());
  EXPECT_EQ(num->single(), "1.50");

  // The length is given because the literal starts with a NUL, at which the constructor would
  // otherwise stop. 0xff never occurs in UTF-8, so success also shows that bytes skip the text
  // check.
  Result<ProtoValue> bytes = protoutil::Value(LocalValue::Bytes(std::string("\0\xff", 2)));
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->single_bytes(), std::string("\0\xff", 2));
  Result<ProtoValue> key_bytes = protoutil::Single(LocalValue::Bytes("ab"));
  ASSERT_TRUE(key_bytes.ok());
  EXPECT_EQ(key_bytes->value_case(), ProtoValue::kSingleBytes);
}

// Each row is refused by the function its single flag selects. Number text shows how the two
// differ: Single refuses it as a key, while Value accepts it. For lists of values the error names
// the element refused and not the list around it, so the nested row expects []string.
TEST(ValueConvertTest, RefusedValues) {
  struct Case {
    const char* name;
    bool single;  // Single, else Value
    LocalValue in;
    std::string want;
  } cases[] = {
      {"list as key", true, LocalValue::TextList({"a"}), "expected single value, got []string"},
      {"number text as key", true, LocalValue::NumberText("1"),
       "expected single value, got json.Number"},
      {"absent key", true, LocalValue(), "expected single value, got <nil>"},
      {"absent", false, LocalValue(), "unsupported value: <nil>"},
      {"map", false, LocalValue::Map({{"a", LocalValue::Text("b")}}),
       "unsupported value: map[string]interface {}"},
      {"bool list", false, LocalValue::BoolList({true}), "unsupported value: []bool"},
      // A null inside a JSON array is refused, not sent as a made-up text.
      {"null element", false, LocalValue::List({LocalValue::Text("a"), LocalValue()}),
       "unsupported value: <nil>"},
      {"nested list", false, LocalValue::List({LocalValue::TextList({"a"})}),
       "unsupported value: []string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProtoValue> r = c.single ? protoutil::Single(c.in) : protoutil::Value(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// FromProto must tell a value that is set but empty from one with nothing set: the first gives an
// empty text, the second an error.
TEST(ValueConvertTest, FromProto) {
  ProtoValue single_empty = Single("");
  Result<LocalValue> empty_text = protoutil::FromProto(&single_empty);
  ASSERT_TRUE(empty_text.ok());
  EXPECT_EQ(*empty_text, LocalValue::Text(""));

  ProtoValue rep = Repeated({"a", "b"});
  EXPECT_EQ(*protoutil::FromProto(&rep), LocalValue::TextList({"a", "b"}));

  ProtoValue bytes;
  bytes.set_single_bytes("\x01");
  EXPECT_EQ(*protoutil::FromProto(&bytes), LocalValue::Bytes("\x01"));

  // Setting null to true selects the null member, while none keeps no member set. The table below
  // holds pointers to both, so they have to outlive it.
  ProtoValue null;
  null.set_null(true);
  ProtoValue none;
  struct Case {
    const char* name;
    const ProtoValue* in;
    std::string want;
  } refused[] = {
      {"null", &null, "unexpected type: *enginev2.Value_Null"},
      {"nothing set", &none, "unexpected type: <nil>"},
      {"no message", nullptr, "unexpected type: <nil>"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Result<LocalValue> r = protoutil::FromProto(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// Record iterates by name, so a converts, b fails and c is not reached; the caller gets the error
// and no partial map. With b erased, the same record converts to two entries.
TEST(ValueConvertTest, ValuesStopsAtFirstFailure) {
  Record r = {{"a", LocalValue::Text("x")}, {"b", LocalValue()}, {"c", LocalValue::Int(1)}};
  Result<protoutil::ProtoValueMap> m = protoutil::Values(r);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Text(), "unsupported value: <nil>");

  r.erase("b");
  m = protoutil::Values(r);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("c").single(), "1");
}

TEST(ValueConvertTest, StructAndMap) {
  google::protobuf::Struct s = protoutil::Struct({{"q", "yogi"}, {"empty", ""}});
  ASSERT_EQ(s.fields_size(), 2);
  EXPECT_EQ(s.fields().at("q").string_value(), "yogi");
  Result<StringMap> back = protoutil::Map(&s);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (StringMap{{"q", "yogi"}, {"empty", ""}}));
  EXPECT_TRUE(protoutil::Map(nullptr)->empty());
  EXPECT_EQ(protoutil::Struct({}).fields_size(), 0);

  struct Case {
    const char* name;
    void (*set)(google::protobuf::Value*);
    std::string want;
  } refused[] = {
      {"number", [](google::protobuf::Value* v) { v->set_number_value(1); },
       "non-string value (*structpb.Value_NumberValue)"},
      {"bool", [](google::protobuf::Value* v) { v->set_bool_value(true); },
       "non-string value (*structpb.Value_BoolValue)"},
      {"null",
       [](google::protobuf::Value* v) { v->set_null_value(google::protobuf::NULL_VALUE); },
       "non-string value (*structpb.Value_NullValue)"},
      {"list", [](google::protobuf::Value* v) { v->mutable_list_value(); },
       "non-string value (*structpb.Value_ListValue)"},
      {"struct", [](google::protobuf::Value* v) { v->mutable_struct_value(); },
       "non-string value (*structpb.Value_StructValue)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // One valid member sits beside the refused one, so the test also shows that a single wrong
    // kind fails the whole Map call, whichever member is visited first.
    google::protobuf::Struct bad = protoutil::Struct({{"ok", "x"}});
    c.set(&(*bad.mutable_fields())["n"]);
    Result<StringMap> r = protoutil::Map(&bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// The expected strings show values in quotes with Go-style escapes whatever their kind: Int(7)
// prints as "7", and a list as its default text, "[a b]".
TEST(KeyTest, StringForms) {
  struct Case {
    const char* name;
    Key key;
    std::string want;
  } cases[] = {
      {"plain", NewKey("id", LocalValue::Text("abc")), R"(Key{Field: "id", Value: "abc"})"},
      {"escapes", NewKey("id", LocalValue::Text("a\"b\\c\n")),
       R"(Key{Field: "id", Value: "a\"b\\c\n"})"},
      {"field escaped", NewKey("i\td", LocalValue::Text("")), R"(Key{Field: "i\td", Value: ""})"},
      {"number", NewKey("n", LocalValue::Int(7)), R"(Key{Field: "n", Value: "7"})"},
      {"list", NewKey("l", LocalValue::TextList({"a", "b"})), R"(Key{Field: "l", Value: "[a b]"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.key.String(), c.want);
  }
  EXPECT_EQ(KeyString(std::nullopt), "");
}

TEST(KeyTest, ProtoConversions) {
  ::ostrel::engine::v2::Key pk;
  // present starts as true so that reading false afterwards proves KeyProto wrote it.
  bool present = true;
  ASSERT_TRUE(KeyProto(std::nullopt, &pk, &present).ok());
  EXPECT_FALSE(present);

  Status st = KeyProto(NewKey("id", LocalValue::TextList({"a"})), &pk, &present);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "error marshalling key value: expected single value, got []string");

  // The pk filled here is read again at the end of the test, so this call has to stay after the
  // failing one and before the round trip.
  ASSERT_TRUE(KeyProto(NewKey("id", LocalValue::Int(5)), &pk, &present).ok());
  EXPECT_TRUE(present);
  EXPECT_EQ(pk.field(), "id");
  EXPECT_EQ(pk.value().single(), "5");

  // Empty keys from the service are absent keys; a field without a value is
  // a conversion error.
  ::ostrel::engine::v2::Key empty;
  EXPECT_FALSE(KeyFromProto(&empty)->has_value());
  EXPECT_FALSE(KeyFromProto(nullptr)->has_value());
  ::ostrel::engine::v2::Key no_value;
  no_value.set_field("id");
  Result<std::optional<Key>> bad = KeyFromProto(&no_value);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "unexpected type: <nil>");
  Result<std::optional<Key>> back = KeyFromProto(&pk);
  ASSERT_TRUE(back.ok() && back->has_value());
  // The key went out as Int(5) and comes back as Text("5"): numbers travel as text, so their kind
  // is lost in the round trip.
  EXPECT_EQ(**back, NewKey("id", LocalValue::Text("5")));
}

}  // namespace
}  // namespace ostcli::client
