#include "detect/distinct_table.h"

#include <string>
#include <unordered_map>

#include <gtest/gtest.h>

namespace ostcli::detect {
namespace {

TEST(DistinctTable, CountsDistinctAndOnce) {
  DistinctTable t;
  for (const char* s : {"a", "b", "a", "", "c", "a"}) t.Add(s);
  EXPECT_EQ(t.distinct(), 4);  // a b "" c
  EXPECT_EQ(t.once(), 3);      // b "" c
}

// Against a plain map over many values, through several index growths and
// across block boundaries of the byte storage.
TEST(DistinctTable, AgreesWithAMapOverManyValues) {
  DistinctTable t;
  std::unordered_map<std::string, int> want;
  std::string big(3 << 20, 'x');  // larger than a quarter block: a block of its own
  for (int i = 0; i < 200000; ++i) {
    std::string s = std::to_string((i * 7919) % 150001);
    if (i % 1000 == 0) s += std::string(i % 97, 'y');
    if (i % 50000 == 0) s = big + std::to_string(i % 3);
    t.Add(s);
    ++want[s];
  }
  int64_t once = 0;
  for (const auto& [k, n] : want) once += n == 1;
  EXPECT_EQ(t.distinct(), static_cast<int64_t>(want.size()));
  EXPECT_EQ(t.once(), once);
}

TEST(DistinctTable, SameHashDifferentTextStaysDistinct) {
  DistinctTable t;
  t.Add("abc", 42);
  t.Add("abd", 42);
  t.Add("abc", 42);
  EXPECT_EQ(t.distinct(), 2);
  EXPECT_EQ(t.once(), 1);
}

// Detection keeps a table per field: a wide file of few rows must cost
// little per field, and memory must follow the values seen.
TEST(DistinctTable, MemoryFollowsTheValuesSeen) {
  DistinctTable one;
  one.Add("12345");
  EXPECT_LE(one.memory(), 512u);

  DistinctTable many;
  size_t bytes = 0;
  for (int i = 0; i < 100000; ++i) {
    std::string s = "value-" + std::to_string(i);
    bytes += s.size();
    many.Add(s);
  }
  EXPECT_EQ(many.distinct(), 100000);
  EXPECT_GE(many.memory(), bytes);
  EXPECT_LE(many.memory(), 8 * bytes);
  // Texts longer than the first blocks (every value its own block would
  // soon run out of block numbers).
  DistinctTable long_texts;
  for (int i = 0; i < 20000; ++i) long_texts.Add(std::string(300, 'x') + std::to_string(i));
  EXPECT_EQ(long_texts.distinct(), 20000);
  EXPECT_LE(long_texts.memory(), 20000u * 400 * 2);
}

}  // namespace
}  // namespace ostcli::detect
