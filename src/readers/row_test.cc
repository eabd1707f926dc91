/*
 * Checks the rules that callers of Row and Value rely on: kinds never compare equal across each
 * other, absent differs from null, order survives erasing, and storage survives clearing. Most
 * expectations go through DebugString, which shows names, kinds and order in one text.
 */
#include "readers/row.h"

#include <gtest/gtest.h>

namespace ostcli::readers {
namespace {

TEST(ValueTest, KindsStayApart) {
  EXPECT_FALSE(Value::Text("1") == Value::Number("1"));
  EXPECT_FALSE(Value::Null() == Value::Text(""));
  EXPECT_FALSE(Value::Bool(true) == Value::Text("true"));
  EXPECT_TRUE(Value::Number("1.50") == Value::Number("1.50"));
  EXPECT_FALSE(Value::Number("1.50") == Value::Number("1.5"));
  // Objects compare as maps: member order does not matter.
  Value a = Value::FromObject({{"x", Value::Number("1")}, {"y", Value::Null()}});
  Value b = Value::FromObject({{"y", Value::Null()}, {"x", Value::Number("1")}});
  EXPECT_TRUE(a == b);
  EXPECT_EQ(DebugString(Value::FromList({Value::Number("1"), Value::Null(), Value::Text("x")})),
            "[#1, null, \"x\"]");
}

TEST(RowTest, AbsenceDiffersFromNull) {
  Row row;
  row.Set("a");  // a new name starts as null
  // ASSERT, not EXPECT: the next line dereferences the pointer.
  ASSERT_NE(row.Find("a"), nullptr);
  EXPECT_TRUE(row.Find("a")->is_null());
  EXPECT_EQ(row.Find("b"), nullptr);
  EXPECT_FALSE(row.Contains("A"));  // names are case-sensitive
}

TEST(RowTest, SetReplacesAndEraseKeepsOrder) {
  Row row;
  row.Set("a", Value::Text("1"));
  row.Set("b", Value::Text("2"));
  row.Set("c", Value::Text("3"));
  row.Set("a", Value::Text("4"));
  // Setting a again replaces its value in place, so it stays first.
  EXPECT_EQ(DebugString(row), R"({"a": "4", "b": "2", "c": "3"})");
  EXPECT_TRUE(row.Erase("a"));
  EXPECT_FALSE(row.Erase("a"));
  EXPECT_EQ(DebugString(row), R"({"b": "2", "c": "3"})");
  // The erased slot is reused, not leaked into the row.
  row.Append("d").SetText("5");
  EXPECT_EQ(DebugString(row), R"({"b": "2", "c": "3", "d": "5"})");
}

TEST(RowTest, ClearKeepsStorageForReuse) {
  Row row;
  row.Append("name").SetText(std::string(100, 'x'));
  // 100 characters exceed the in-object buffer of the common std::string implementations, so the
  // same address later means the heap buffer was kept.
  const char* storage = row.Find("name")->text().data();
  row.Clear();
  EXPECT_TRUE(row.empty());
  // The slot still holds the name, but Find looks only at the members in use.
  EXPECT_EQ(row.Find("name"), nullptr);
  row.Append("name").SetText("short");
  EXPECT_EQ(row.Find("name")->text().data(), storage);
  EXPECT_EQ(row.Find("name")->text(), "short");
}

TEST(RowTest, MovedOutRowStaysIntactAndSourceIsEmpty) {
  Row row;
  row.Append("a").SetText("1");
  Row kept = std::move(row);
  EXPECT_TRUE(row.empty());  // NOLINT(bugprone-use-after-move): documented
  row.Append("b").SetText("2");
  EXPECT_EQ(DebugString(kept), R"({"a": "1"})");
  EXPECT_EQ(DebugString(row), R"({"b": "2"})");
  // Changing the copy must leave kept alone, so the copy needs its own strings.
  Row copy = kept;
  copy.Set("a", Value::Text("z"));
  EXPECT_EQ(kept.Find("a")->text(), "1");
}

TEST(RowTest, KeepLastOfEachName) {
  struct Case {
    std::string name;
    std::vector<std::string> names;
    std::string want;
  };
  std::vector<std::string> wide;
  // Gives f0 to f19 twice, so each name stands at positions i and i + 20. The total of 40 is above
  // the limit of 32 for the pairwise path.
  for (int i = 0; i < 40; ++i) wide.push_back("f" + std::to_string(i % 20));
  const Case cases[] = {
      {"no repeats", {"a", "b"}, R"({"a": "0", "b": "1"})"},
      {"later wins", {"a", "b", "a"}, R"({"b": "1", "a": "2"})"},
      {"three times", {"a", "a", "a"}, R"({"a": "2"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row row;
    // Each value is its own position, so the result shows which occurrence survived.
    for (size_t i = 0; i < c.names.size(); ++i) row.Append(c.names[i]).SetText(std::to_string(i));
    row.KeepLastOfEachName();
    EXPECT_EQ(DebugString(row), c.want);
  }
  // Wide rows take the sorting path; the result is the same rule.
  Row row;
  for (size_t i = 0; i < wide.size(); ++i) row.Append(wide[i]).SetText(std::to_string(i));
  row.KeepLastOfEachName();
  ASSERT_EQ(row.size(), 20u);
  // The later occurrence of f3 is at position 23, so its value must be 23.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(row.Find("f" + std::to_string(i))->text(), std::to_string(i + 20));
}

}  // namespace
}  // namespace ostcli::readers
