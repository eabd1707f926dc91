/*
 * Decodes JSON text, turns it into records and checks the kinds and texts that result, including
 * what protoutil::Value then makes of them.
 */
#include "client/value_json.h"

#include <gtest/gtest.h>

#include "client/value_convert.h"

namespace ostcli::client {
namespace {

// A parse failure leaves through the same Result as a type error, so the tests see either one as
// decode's error.
Result<Record> decode(std::string_view text) {
  OSTCLI_TRY(util::JsonValue v, util::DecodeJson(text));
  return RecordFromJson(std::move(v), "sdk.Record");
}

TEST(ValueJsonTest, NumbersKeepTheirTextOnTheWayToTheService) {
  // The first three numbers would change if they passed through a double: the id needs more than
  // 53 bits, 10.50 would lose its last zero and 1e400 would overflow to infinity.
  Result<Record> r = decode(R"({"id": 12345678901234567890, "price": 10.50, "big": 1e400, "n": -0})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  for (const auto& [name, want] : std::map<std::string, std::string>{
           {"id", "12345678901234567890"}, {"price", "10.50"}, {"big", "1e400"}, {"n", "-0"}}) {
    Result<protoutil::ProtoValue> v = protoutil::Value(r->at(name));
    ASSERT_TRUE(v.ok()) << name << ": " << v.error().Text();
    EXPECT_EQ(v->single(), want) << name;
  }
}

// The key s appears twice to show that the last one wins, and the null member stays in the record
// as an absent value instead of being dropped.
TEST(ValueJsonTest, Kinds) {
  Result<Record> r = decode(R"({"s": "a", "b": true, "z": null, "l": ["x", 2, false], "o": {"k": "v"},
                               "s": "later wins"})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->at("s"), LocalValue::Text("later wins"));
  EXPECT_EQ(r->at("b"), LocalValue::Bool(true));
  EXPECT_TRUE(r->at("z").absent());
  EXPECT_EQ(r->at("l"), LocalValue::List({LocalValue::Text("x"), LocalValue::NumberText("2"),
                                          LocalValue::Bool(false)}));
  EXPECT_EQ(r->at("o"), LocalValue::Map({{"k", LocalValue::Text("v")}}));
  // What the service cannot take is refused when converted, not here.
  EXPECT_EQ(protoutil::Value(r->at("z")).error().Text(), "unsupported value: <nil>");
}

TEST(ValueJsonTest, OnlyObjectsAndNullAreRecords) {
  Result<Record> none = decode("null");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(decode("[1]").error().Text(), "json: cannot unmarshal array into Go value of type sdk.Record");
  EXPECT_EQ(decode(R"("x")").error().Text(), "json: cannot unmarshal string into Go value of type sdk.Record");
}

}  // namespace
}  // namespace ostcli::client
