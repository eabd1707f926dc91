// The in-memory search index against the database's own search (FTS5 and
// SQL over the typed values), which stays the reference: the same top
// results in the same order with the same scores, the same totals and
// aggregates, on a few hundred random searches with and without filters,
// sorts, boosts and aggregates; after records change; after a restart; and
// beside a concurrent import.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "server/engine/index.h"
#include "server/engine/search.h"
#include "server/store/store.h"
#include "testutil/temp_dir.h"

namespace ostcli::server {
namespace {

namespace engine = ::ostrel::engine::v2;
using search::Cond;
using search::Plan;

// Words that repeat a lot (ties, words in most records) and rare ones,
// with apostrophes and accents.
const char* const kWords[] = {"red",   "blue",   "oak",    "chair",  "table", "lamp",  "the",   "with",
                              "steel", "fool's", "crème",  "brûlée", "café",  "zeta",  "omega", "x1",
                              "walnut", "soft",  "light",  "desk",   "a",     "of",    "rare",  "unique"};
const char* const kBrands[] = {"Acme", "Bolt", "Zenith", "Nova"};

engine::Record randomRecord(std::mt19937_64& rng, int i) {
  auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
  auto words = [&](size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += (k ? " " : "") + word();
    return s;
  };
  engine::Record r;
  auto& v = *r.mutable_values();
  v["sku"].set_single(absl::StrCat("S", i));
  v["title"].set_single(words(1 + rng() % 4));
  if (rng() % 5) v["brand"].set_single(kBrands[rng() % std::size(kBrands)]);
  v["description"].set_single(words(rng() % 12));
  if (rng() % 10 == 0) {
    // A word many times over: more than a posting's code tells.
    const std::string w = word();
    std::string d = v["description"].single();
    for (size_t k = 0, n = 5 + rng() % 3; k < n; ++k) d += " " + w;
    v["description"].set_single(d);
  }
  if (rng() % 7) v["price"].set_single(absl::StrCat(rng() % 200, ".", rng() % 100));
  if (rng() % 3 == 0) {
    auto* tags = v["tags"].mutable_repeated();
    for (size_t k = 0, n = 1 + rng() % 3; k < n; ++k) tags->add_values(word());
  }
  if (rng() % 9 == 0) v["price"].set_single("cheap");  // a value of a number field that is none
  return r;
}

// Stores a record; the row id is not needed.
Status put(store::Tx& tx, int64_t coll, int64_t rid, const engine::Record& r) {
  auto stored = tx.PutRecord(coll, rid, r);
  return stored.ok() ? Ok() : Status(stored.error());
}

Cond compare(const std::string& field, search::CompareOp op, const std::string& value) {
  Cond c;
  c.kind = Cond::Kind::kCompare;
  c.field = field;
  c.op = op;
  c.values = {value};
  return c;
}

// The first n bytes of a word, cut before a character that does not fit
// whole (texts in calls are valid UTF-8).
std::string head(const char* word, size_t n) {
  std::string w(word);
  n = std::min(n, w.size());
  while (n > 0 && n < w.size() && (static_cast<unsigned char>(w[n]) & 0xC0) == 0x80) --n;
  return w.substr(0, n);
}

Cond randomFilter(std::mt19937_64& rng) {
  using Op = search::CompareOp;
  switch (rng() % 8) {
    case 0: return compare("price", Op::kLt, std::to_string(rng() % 200));
    case 1: return compare("price", Op::kGe, std::to_string(rng() % 200));
    case 2: return compare("brand", Op::kEq, kBrands[rng() % std::size(kBrands)]);
    case 3: return compare("brand", Op::kNe, kBrands[rng() % std::size(kBrands)]);
    case 4: return compare("title", Op::kContains, head(kWords[rng() % std::size(kWords)], 3));
    case 5: return compare("tags", Op::kPrefix, head(kWords[rng() % std::size(kWords)], 2));
    case 6: {
      Cond c;
      c.kind = Cond::Kind::kIn;
      c.field = "brand";
      c.values = {kBrands[rng() % std::size(kBrands)], kBrands[rng() % std::size(kBrands)]};
      c.invert = rng() % 2;
      return c;
    }
    default: {
      Cond any;
      any.kind = rng() % 2 ? Cond::Kind::kAny : Cond::Kind::kNone;
      any.children = {compare("price", Op::kGt, "150"), compare("title", Op::kSuffix, "e")};
      return any;
    }
  }
}

Plan randomPlan(std::mt19937_64& rng, bool filtered) {
  Plan p;
  std::vector<std::vector<std::string>> terms;
  for (size_t k = 0, n = rng() % 4; k < n; ++k) {
    // Now and then a word no record holds.
    terms.push_back({rng() % 15 == 0 ? std::string("nowhere") : std::string(kWords[rng() % std::size(kWords)])});
  }
  if (!terms.empty()) {
    // Most searches match every searchable field, some only a part of
    // them (the other columns' words must not count).
    const bool some = rng() % 3 == 0;
    for (auto [f, w] : {std::pair{"title", 1.0}, {"brand", 0.5}, {"description", 0.25}}) {
      if (some && std::string(f) == "brand") continue;
      p.texts.push_back({f, terms, w});
    }
  }
  if (filtered) {
    for (size_t k = 0, n = 1 + rng() % 2; k < n; ++k) p.filters.push_back(randomFilter(rng));
  }
  if (rng() % 4 == 0) p.boosts.emplace_back(compare("title", search::CompareOp::kContains, "oak"), 0.05);
  if (rng() % 4 == 0) p.boosts.emplace_back(randomFilter(rng), 2.5);
  switch (rng() % 6) {
    case 0: p.sort = {{"price", false}}; break;
    case 1: p.sort = {{"price", true}}; break;
    case 2: p.sort = {{"brand", false}, {"price", true}}; break;
    case 3: p.sort = {{"title", true}}; break;
    default: break;
  }
  p.offset = rng() % 5 == 0 ? 10 : 0;
  p.limit = 10;
  if (rng() % 3 == 0) {
    search::Aggregation a;
    a.name = "count.brand";
    a.field = "brand";
    p.aggregations.push_back(a);
    search::Aggregation t;
    t.name = "count.tags";
    t.field = "tags";
    t.limit = 3;
    p.aggregations.push_back(t);
    search::Aggregation m;
    m.name = "min.price";
    m.field = "price";
    m.kind = search::Aggregation::Kind::kMin;
    p.aggregations.push_back(m);
    m.name = "max.price";
    m.kind = search::Aggregation::Kind::kMax;
    p.aggregations.push_back(m);
  }
  return p;
}

std::string describe(const Cond& c) {
  std::string s = absl::StrCat("(", static_cast<int>(c.kind), " ", c.field, " ", static_cast<int>(c.op), " ",
                               c.invert ? "not " : "");
  for (const auto& v : c.values) absl::StrAppend(&s, "'", v, "' ");
  for (const auto& child : c.children) s += describe(child);
  return s + ")";
}

std::string describe(const Plan& p) {
  std::string s;
  for (const Cond& c : p.filters) s += describe(c);
  for (const auto& [c, w] : p.boosts) s += "boost " + describe(c);
  for (const auto& t : p.texts.empty() ? std::vector<std::vector<std::string>>() : p.texts[0].terms) {
    s += t[0] + " ";
  }
  absl::StrAppend(&s, "| filters ", p.filters.size(), " boosts ", p.boosts.size(), " sort ", p.sort.size(),
                  " aggregates ", p.aggregations.size(), " offset ", p.offset);
  return s;
}

// A record's values by field, comparable whatever the order of its map.
std::map<std::string, std::string> fieldsOf(const engine::Record& r) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : r.values()) out[k] = v.SerializeAsString();
  return out;
}

void expectSame(const search::Outcome& got, const search::Outcome& want, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.total, want.total);
  ASSERT_EQ(got.hits.size(), want.hits.size());
  for (size_t i = 0; i < got.hits.size(); ++i) {
    EXPECT_EQ(got.hits[i].rid, want.hits[i].rid) << "at " << i;
    EXPECT_NEAR(got.hits[i].index_score, want.hits[i].index_score, 1e-9 * (1 + std::abs(want.hits[i].index_score)));
    EXPECT_NEAR(got.hits[i].score, want.hits[i].score, 1e-9 * (1 + std::abs(want.hits[i].score)));
    EXPECT_EQ(fieldsOf(got.hits[i].record), fieldsOf(want.hits[i].record));
  }
  ASSERT_EQ(got.aggregates.size(), want.aggregates.size());
  for (const auto& [name, agg] : want.aggregates) {
    auto it = got.aggregates.find(name);
    ASSERT_NE(it, got.aggregates.end()) << name;
    if (agg.has_count()) {
      std::map<std::string, int32_t> a(agg.count().counts().begin(), agg.count().counts().end());
      std::map<std::string, int32_t> b(it->second.count().counts().begin(), it->second.count().counts().end());
      EXPECT_EQ(b, a) << name;
    } else {
      EXPECT_EQ(it->second.metric().value(), agg.metric().value()) << name;
    }
  }
}

class IndexParity : public ::testing::Test {
 protected:
  void open(const std::string& path) {
    auto s = store::Store::Open(path);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store_ = std::move(*s);
  }
  void fill(int n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    Status st = store_->Run([&](store::Tx& tx) -> Status {
      OSTCLI_TRY(coll_, tx.Collection("p", "c"));
      for (auto [name, type] : {std::pair{"price", engine::Field::DOUBLE}, {"brand", engine::Field::STRING},
                                {"tags", engine::Field::STRING}, {"title", engine::Field::STRING}}) {
        engine::Field f;
        f.set_name(name);
        f.set_type(type);
        OSTCLI_RETURN_IF_ERROR(tx.InsertField(coll_, f));
      }
      for (const char* f : {"title", "brand", "description"}) OSTCLI_RETURN_IF_ERROR(tx.AddTextField(coll_, f));
      for (int i = 0; i < n; ++i) {
        OSTCLI_TRY(int64_t rid, tx.PutRecord(coll_, 0, randomRecord(rng, i)));
        rids_.push_back(rid);
      }
      return Ok();
    });
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }
  // Both engines on the same read transaction; counts the searches the
  // index answered.
  void compare(int searches, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < searches; ++i) {
      const Plan plan = randomPlan(rng, i % 2 == 1);
      Status st = store_->Read([&](store::Tx& tx) -> Status {
        auto want = search::RunInDatabase(tx, coll_, plan);
        auto got = search::Run(tx, coll_, plan);
        EXPECT_EQ(got.ok(), want.ok());
        if (got.ok() && want.ok()) expectSame(*got, *want, describe(plan));
        return Ok();
      });
      ASSERT_TRUE(st.ok()) << st.error().Text();
    }
  }

  // How many searches the in-memory index answered so far.
  uint64_t answered() {
    uint64_t n = 0;
    EXPECT_TRUE(store_->Read([&](store::Tx& tx) -> Status {
                  n = search::IndexSet::Of(tx)->answered();
                  return Ok();
                }).ok());
    return n;
  }

  std::unique_ptr<store::Store> store_;
  int64_t coll_ = 0;
  std::vector<int64_t> rids_;
};

TEST_F(IndexParity, RandomSearchesRankAsTheFullTextTable) {
  open("");
  fill(600, 1);
  compare(300, 2);
  // Records replaced, deleted and added after the index was built.
  std::mt19937_64 rng(3);
  Status st = store_->Run([&](store::Tx& tx) -> Status {
    for (int i = 0; i < 150; ++i) {
      OSTCLI_RETURN_IF_ERROR(put(tx, coll_, rids_[rng() % rids_.size()], randomRecord(rng, 1000 + i)));
    }
    for (int i = 0; i < 60; ++i) OSTCLI_RETURN_IF_ERROR(tx.DeleteRecord(rids_[rng() % rids_.size()]));
    for (int i = 0; i < 80; ++i) OSTCLI_RETURN_IF_ERROR(put(tx, coll_, 0, randomRecord(rng, 2000 + i)));
    return Ok();
  });
  ASSERT_TRUE(st.ok()) << st.error().Text();
  compare(300, 4);
  // Searches the index cannot run (a word of two tokens) went to the
  // database; nearly all others were the index's.
  EXPECT_GT(answered(), 500u);
}

TEST_F(IndexParity, ARestartRebuildsTheIndexFromTheData) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/ostrel.db";
  open(path);
  fill(400, 5);
  std::mt19937_64 rng(6);
  std::vector<Plan> plans;
  for (int i = 0; i < 40; ++i) plans.push_back(randomPlan(rng, i % 2 == 1));
  std::vector<search::Outcome> before;
  for (const Plan& p : plans) {
    ASSERT_TRUE(store_->Read([&](store::Tx& tx) -> Status {
                  OSTCLI_TRY(auto o, search::Run(tx, coll_, p));
                  before.push_back(std::move(o));
                  return Ok();
                }).ok());
  }
  store_.reset();
  open(path);
  for (size_t i = 0; i < plans.size(); ++i) {
    ASSERT_TRUE(store_->Read([&](store::Tx& tx) -> Status {
                  OSTCLI_TRY(auto o, search::Run(tx, coll_, plans[i]));
                  expectSame(o, before[i], describe(plans[i]));
                  return Ok();
                }).ok());
  }
}

// Long postings (blocks stepped over when one word's list is intersected
// with another's), counts over 4 and words in two columns, records
// deleted and replaced after the index was built: the words' counts, the
// spelling check's "does any record match" and searches agree with the
// records themselves and with the database.
TEST_F(IndexParity, LongPostingsAndChangedRecordsAgreeWithTheRecords) {
  open("");
  // What each record holds: its words (title and description) and n.
  struct Held {
    std::set<std::string> words;
    int n;
  };
  std::map<int64_t, Held> held;
  auto make = [](int i, bool changed) {
    engine::Record r;
    std::string title = "item common";
    if (i % 2 == 0) title += " even";
    if (i % 3 == 0) title += " third";
    if (i == 997) title += " rare";
    if (changed) title += " changed";
    std::string description = i % 4 == 0 ? "even" : "";
    for (int k = 0; k < i % 7; ++k) description += " echo";
    (*r.mutable_values())["title"].set_single(title);
    (*r.mutable_values())["description"].set_single(description);
    (*r.mutable_values())["n"].set_single(std::to_string(i));
    return r;
  };
  auto note = [&](int64_t rid, const engine::Record& r) {
    Held h;
    for (const char* f : {"title", "description"}) {
      for (absl::string_view w : absl::StrSplit(r.values().at(f).single(), ' ', absl::SkipEmpty())) {
        h.words.insert(std::string(w));
      }
    }
    h.n = std::stoi(r.values().at("n").single());
    held[rid] = h;
  };
  ASSERT_TRUE(store_->Run([&](store::Tx& tx) -> Status {
                OSTCLI_TRY(coll_, tx.Collection("p", "c"));
                engine::Field f;
                f.set_name("n");
                f.set_type(engine::Field::INTEGER);
                OSTCLI_RETURN_IF_ERROR(tx.InsertField(coll_, f));
                for (const char* t : {"title", "description"}) OSTCLI_RETURN_IF_ERROR(tx.AddTextField(coll_, t));
                for (int i = 0; i < 1000; ++i) {
                  engine::Record r = make(i, false);
                  OSTCLI_TRY(int64_t rid, tx.PutRecord(coll_, 0, r));
                  rids_.push_back(rid);
                  note(rid, r);
                }
                return Ok();
              }).ok());
  const std::vector<std::string> words = {"common", "even", "third", "rare", "echo", "changed", "nowhere"};
  std::mt19937_64 rng(11);
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    ASSERT_TRUE(store_->Read([&](store::Tx& tx) -> Status {
                  OSTCLI_TRY(auto counts, search::TextTermCounts(tx, coll_, words, 1 << 30));
                  for (const std::string& w : words) {
                    int64_t want = 0;
                    for (const auto& [rid, h] : held) want += h.words.contains(w) ? 1 : 0;
                    EXPECT_EQ(counts.contains(w) ? counts[w] : 0, want) << w;
                  }
                  for (int i = 0; i < 60; ++i) {
                    std::vector<std::string> some;
                    for (size_t k = 0, n = 1 + rng() % 3; k < n; ++k) some.push_back(words[rng() % words.size()]);
                    const int above = static_cast<int>(rng() % 1000);
                    std::vector<Cond> filters = {server::compare("n", search::CompareOp::kGt, std::to_string(above))};
                    bool want = false;
                    for (const auto& [rid, h] : held) {
                      bool all = h.n > above;
                      for (const std::string& w : some) all = all && h.words.contains(w);
                      want = want || all;
                    }
                    OSTCLI_TRY(bool got, search::AnyMatch(tx, coll_, some, filters));
                    EXPECT_EQ(got, want) << absl::StrJoin(some, " ") << " above " << above;
                  }
                  // Searches rank as the database does, counts over 4 and
                  // words in both columns included.
                  for (const auto& [word, sort] : std::vector<std::pair<std::string, std::string>>{
                           {"echo", ""}, {"even", ""}, {"echo", "n"}, {"third", "n"}, {"common", ""}}) {
                    Plan p;
                    p.texts.push_back({"title", {{word}}, 1.0});
                    p.texts.push_back({"description", {{word}}, 0.25});
                    if (!sort.empty()) p.sort = {{sort, true}};
                    p.limit = 20;
                    OSTCLI_TRY(auto want, search::RunInDatabase(tx, coll_, p));
                    OSTCLI_TRY(auto got, search::Run(tx, coll_, p));
                    expectSame(got, want, word + " by " + sort);
                  }
                  return Ok();
                }).ok());
  };
  check("as stored");
  const uint64_t first = answered();
  EXPECT_GT(first, 0u);
  // Deleted, replaced (a new document at the end, out of row id order)
  // and added after the index was built.
  ASSERT_TRUE(store_->Run([&](store::Tx& tx) -> Status {
                for (int i = 0; i < 1000; i += 5) {
                  OSTCLI_RETURN_IF_ERROR(tx.DeleteRecord(rids_[static_cast<size_t>(i)]));
                  held.erase(rids_[static_cast<size_t>(i)]);
                }
                for (int i = 1; i < 1000; i += 10) {
                  engine::Record r = make(i, true);
                  OSTCLI_RETURN_IF_ERROR(put(tx, coll_, rids_[static_cast<size_t>(i)], r));
                  note(rids_[static_cast<size_t>(i)], r);
                }
                for (int i = 1000; i < 1300; ++i) {
                  engine::Record r = make(i, i % 2 == 0);
                  OSTCLI_TRY(int64_t rid, tx.PutRecord(coll_, 0, r));
                  note(rid, r);
                }
                return Ok();
              }).ok());
  check("after changes");
  EXPECT_GT(answered(), first);
}

// A writer moves records between two titles, with a field that says which;
// searches beside it (on their own connections) see every record whole:
// each hit holds the searched word, agrees with its field, and the total
// counts exactly the hits.
TEST_F(IndexParity, SearchesBesideWritesSeeWholeRecords) {
  testutil::TempDir dir;
  open(dir.path() + "/ostrel.db");
  ASSERT_TRUE(store_->Run([&](store::Tx& tx) -> Status {
                OSTCLI_TRY(coll_, tx.Collection("p", "c"));
                OSTCLI_RETURN_IF_ERROR(tx.AddTextField(coll_, "title"));
                for (int i = 0; i < 200; ++i) {
                  engine::Record r;
                  (*r.mutable_values())["title"].set_single("alpha item");
                  (*r.mutable_values())["side"].set_single("alpha");
                  OSTCLI_TRY(int64_t rid, tx.PutRecord(coll_, 0, r));
                  rids_.push_back(rid);
                }
                return Ok();
              }).ok());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937_64 rng(7);
    while (!stop) {
      const bool alpha = rng() % 2;
      (void)store_->Run([&](store::Tx& tx) -> Status {
        for (int k = 0; k < 5; ++k) {
          engine::Record r;
          (*r.mutable_values())["title"].set_single(alpha ? "alpha item" : "beta item");
          (*r.mutable_values())["side"].set_single(alpha ? "alpha" : "beta");
          OSTCLI_RETURN_IF_ERROR(put(tx, coll_, rids_[rng() % rids_.size()], r));
        }
        return Ok();
      });
    }
  });
  Plan plan;
  plan.texts.push_back({"title", {{"alpha"}}, 1.0});
  plan.limit = 1000;
  for (int i = 0; i < 300; ++i) {
    Status st = store_->Read([&](store::Tx& tx) -> Status {
      OSTCLI_TRY(auto o, search::Run(tx, coll_, plan));
      EXPECT_EQ(o.total, static_cast<int64_t>(o.hits.size()));
      for (const auto& h : o.hits) {
        auto it = h.record.values().find("side");
        EXPECT_TRUE(it != h.record.values().end() && it->second.single() == "alpha") << h.rid;
      }
      return Ok();
    });
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }
  stop = true;
  writer.join();
  EXPECT_GT(answered(), 0u);
}


}  // namespace
}  // namespace ostcli::server
