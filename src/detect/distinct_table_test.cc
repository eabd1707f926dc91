#include "detect/distinct_table.h"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>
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

// The table tells values apart by fingerprint alone: texts that differ in
// one byte, by a trailing zero byte or only past a 16-byte step must never
// share one, and equal fingerprints are one value.
TEST(DistinctTable, NearTextsHaveDistinctFingerprints) {
  std::vector<std::string> texts = {"", std::string(1, '\0'), std::string(2, '\0'), "a", "b", "ab", "ba", "abc",
                                    "abd", "acb"};
  for (size_t len : {3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 100}) {
    std::string base(len, 'x');
    for (size_t pos = 0; pos < len; ++pos) {
      std::string t = base;
      t[pos] = 'y';
      texts.push_back(t);
    }
    texts.push_back(base);
    texts.push_back(base + std::string(1, '\0'));
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  DistinctTable t;
  std::set<std::pair<uint64_t, uint64_t>> seen;
  for (const std::string& s : texts) {
    DistinctTable::Fingerprint fp = DistinctTable::Fingerprint128(s);
    EXPECT_TRUE(seen.emplace(fp.lo, fp.hi).second) << "shared fingerprint: " << s.size() << " bytes";
    EXPECT_NE(fp.lo | fp.hi, 0u);
    t.Add(s);
  }
  EXPECT_EQ(t.distinct(), static_cast<int64_t>(texts.size()));
  EXPECT_EQ(t.once(), static_cast<int64_t>(texts.size()));

  DistinctTable by_fp;
  by_fp.Add(DistinctTable::Fingerprint{1, 2});
  by_fp.Add(DistinctTable::Fingerprint{1, 3});
  by_fp.Add(DistinctTable::Fingerprint{1, 2});
  EXPECT_EQ(by_fp.distinct(), 2);
  EXPECT_EQ(by_fp.once(), 1);
}

// Past the split into shards and through several growths of each shard,
// with values seen twice far apart: the repeat marks move with the values.
TEST(DistinctTable, RepeatsSurviveSplitAndGrowth) {
  DistinctTable t;
  constexpr int kN = 600000;
  auto key = [](int i) {
    std::string s = "v";
    s += std::to_string(i);
    return s;
  };
  for (int i = 0; i < kN; ++i) t.Add(key(i));
  for (int i = 0; i < kN; i += 3) t.Add(key(i));
  for (int i = kN; i < 2 * kN; ++i) t.Add(key(i));
  EXPECT_EQ(t.distinct(), 2 * kN);
  EXPECT_EQ(t.once(), 2 * kN - kN / 3);
  EXPECT_LE(t.memory(), size_t{2} * kN * 16 * 3 / 2);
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

// Tables of different fields grow on different sampling threads at once;
// the pages one hands back while growing may at once be mapped by the
// other, so growing must never touch a range it has given back.
TEST(DistinctTable, TablesGrowOnTwoThreadsAtOnce) {
  constexpr int kN = 1500000;
  auto fill = [](DistinctTable* t, char tag) {
    std::string s = "x";
    for (int i = 0; i < kN; ++i) {
      s.assign(1, tag);
      s += std::to_string(i);
      t->Add(s);
      if (i % 3 == 0) t->Add(s);
    }
  };
  DistinctTable a, b;
  std::thread other(fill, &b, 'b');
  fill(&a, 'a');
  other.join();
  for (const DistinctTable* t : {&a, &b}) {
    EXPECT_EQ(t->distinct(), kN);
    EXPECT_EQ(t->once(), kN - (kN + 2) / 3);
  }
}

}  // namespace
}  // namespace ostcli::detect
