// Write groups of the store: calls submitted together share a transaction,
// and what a failed call did (records, full-text rows, schema, searchable
// fields) is gone for the calls after it, in the same group and later.
#include "server/store/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "testutil/temp_dir.h"

namespace ostcli::server {
namespace {

namespace engine = ::ostrel::engine::v2;

engine::Record titled(const std::string& title) {
  engine::Record r;
  (*r.mutable_values())["title"].set_single(title);
  return r;
}

class WriteGroupTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(GetParam() ? dir_.path() + "/ostrel.db" : "");
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store_ = std::move(*s);
    Status made = store_->Run([&](store::Tx& tx) -> Status {
      OSTCLI_TRY(coll_, tx.Collection("p", "c"));
      return tx.AddTextField(coll_, "title");
    });
    ASSERT_TRUE(made.ok()) << made.error().Text();
  }

  // The records whose full-text row holds word.
  std::vector<int64_t> textMatches(const std::string& word) {
    std::vector<int64_t> out;
    Status read = store_->Read([&](store::Tx& tx) -> Status {
      const std::string table = store::Tx::TextTable(coll_);
      OSTCLI_TRY(store::Stmt * s, tx.Dynamic(absl::StrCat("SELECT rowid FROM ", table, " WHERE ", table,
                                                          " MATCH ?1 ORDER BY rowid")));
      s->Reset();
      s->BindText(1, word);
      for (;;) {
        auto row = s->Step();
        if (!row.ok() || !*row) break;
        out.push_back(s->Int(0));
      }
      s->Reset();
      return Ok();
    });
    EXPECT_TRUE(read.ok()) << read.error().Text();
    return out;
  }

  testutil::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  int64_t coll_ = 0;
};

// Calls that store a record and then fail leave no full-text row; records
// replaced or deleted by calls of the same group keep only their last
// words.
TEST_P(WriteGroupTest, FullTextRowsFollowOnlyTheCallsThatSucceed) {
  std::vector<int64_t> first(4);
  ASSERT_TRUE(store_->Run([&](store::Tx& tx) -> Status {
                for (int i = 0; i < 4; ++i) {
                  OSTCLI_TRY(first[i], tx.PutRecord(coll_, 0, titled(absl::StrCat("original ", i))));
                }
                return Ok();
              }).ok());
  std::vector<std::function<Status(store::Tx&)>> calls;
  for (int i = 0; i < 40; ++i) {
    calls.push_back([this, i](store::Tx& tx) -> Status {
      OSTCLI_TRY(int64_t rid, tx.PutRecord(coll_, 0, titled(absl::StrCat(i % 3 == 0 ? "failed" : "kept", " n", i))));
      (void)rid;
      if (i % 3 == 0) return Error::New("refused after storing");
      return Ok();
    });
  }
  const engine::Record original0 = titled("original 0"), original1 = titled("original 1"),
                       original2 = titled("original 2");
  // Record 0 replaced twice in one group, record 1 replaced by a call that
  // fails, record 2 replaced and then deleted, record 3 left alone.
  calls.push_back([&](store::Tx& tx) -> Status {
    return tx.PutRecord(coll_, first[0], titled("middle"), &original0).ok() ? Ok() : Error::New("put");
  });
  calls.push_back([&](store::Tx& tx) -> Status {
    const engine::Record middle = titled("middle");
    return tx.PutRecord(coll_, first[0], titled("final"), &middle).ok() ? Ok() : Error::New("put");
  });
  calls.push_back([&](store::Tx& tx) -> Status {
    OSTCLI_RETURN_IF_ERROR(tx.PutRecord(coll_, first[1], titled("undone"), &original1));
    return Error::New("refused after replacing");
  });
  calls.push_back([&](store::Tx& tx) -> Status {
    OSTCLI_RETURN_IF_ERROR(tx.PutRecord(coll_, first[2], titled("doomed"), &original2));
    return tx.DeleteRecord(first[2]);
  });
  std::vector<Status> results = store_->RunAll(calls);
  int failed = 0;
  for (const Status& s : results) failed += s.ok() ? 0 : 1;
  EXPECT_EQ(failed, 14 + 1);

  EXPECT_TRUE(textMatches("failed").empty());
  EXPECT_EQ(textMatches("kept").size(), 26u);
  EXPECT_TRUE(textMatches("middle").empty());
  EXPECT_EQ(textMatches("final"), std::vector<int64_t>{first[0]});
  EXPECT_TRUE(textMatches("undone").empty());
  EXPECT_EQ(textMatches("original"), (std::vector<int64_t>{first[1], first[3]}));
  EXPECT_TRUE(textMatches("doomed").empty());
  EXPECT_TRUE(textMatches("2").empty());

  // Later groups replace what these left.
  ASSERT_TRUE(store_->Run([&](store::Tx& tx) -> Status {
                return tx.PutRecord(coll_, first[0], titled("again"), nullptr).ok() ? Ok() : Error::New("put");
              }).ok());
  EXPECT_TRUE(textMatches("final").empty());
  EXPECT_EQ(textMatches("again"), std::vector<int64_t>{first[0]});
}

// What the writer's connection keeps of the schema and the searchable
// fields follows every change, and forgets what a failed call changed.
TEST_P(WriteGroupTest, SchemaAndSearchableFieldsOfFailedCallsAreForgotten) {
  engine::Field f;
  f.set_name("colour");
  f.set_type(engine::Field::STRING);
  auto results = store_->RunAll({
      [&](store::Tx& tx) -> Status {
        OSTCLI_TRY(auto before, tx.Schema(coll_));
        EXPECT_EQ(before->size(), 1u);  // `_id`
        OSTCLI_RETURN_IF_ERROR(tx.InsertField(coll_, f));
        OSTCLI_RETURN_IF_ERROR(tx.AddTextField(coll_, "colour"));
        OSTCLI_TRY(auto during, tx.Schema(coll_));
        EXPECT_EQ(during->size(), 2u);
        return Error::New("refused after changing the schema");
      },
      [&](store::Tx& tx) -> Status {
        OSTCLI_TRY(auto schema, tx.Schema(coll_));
        OSTCLI_TRY(auto text, tx.TextFields(coll_));
        EXPECT_EQ(schema->size(), 1u);
        EXPECT_EQ(text, std::vector<std::string>{"title"});
        return Ok();
      },
  });
  EXPECT_FALSE(results[0].ok());
  EXPECT_TRUE(results[1].ok()) << results[1].error().Text();
  ASSERT_TRUE(store_->Run([&](store::Tx& tx) -> Status {
                OSTCLI_TRY(auto schema, tx.Schema(coll_));
                EXPECT_EQ(schema->size(), 1u);
                OSTCLI_RETURN_IF_ERROR(tx.InsertField(coll_, f));
                OSTCLI_TRY(auto text, tx.TextFields(coll_));
                EXPECT_EQ(text, std::vector<std::string>{"title"});
                return Ok();
              }).ok());
  ASSERT_TRUE(store_->Run([&](store::Tx& tx) -> Status {
                OSTCLI_TRY(auto schema, tx.Schema(coll_));
                EXPECT_EQ(schema->size(), 2u);
                return Ok();
              }).ok());
}

// What searches learn (deferred vocabulary writes) is written without
// counting a new generation: cached search results stay valid.
TEST_P(WriteGroupTest, DeferredWritesKeepTheGeneration) {
  ASSERT_TRUE(store_->Run([&](store::Tx& tx) -> Status {
                return tx.PutRecord(coll_, 0, titled("first")).ok() ? Ok() : Error::New("put");
              }).ok());
  const uint64_t before = store_->Generation();
  store_->Defer([&](store::Tx& tx) { return tx.AddVocabulary(coll_, "completion", "m", "query", "learned"); });
  bool written = false;
  for (int i = 0; i < 1000 && !written; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(store_->Read([&](store::Tx& tx) -> Status {
                  OSTCLI_TRY(auto hits, tx.FindVocabulary(coll_, "completion", "m", {"learned"}));
                  written = !hits.empty();
                  return Ok();
                }).ok());
  }
  ASSERT_TRUE(written);
  EXPECT_EQ(store_->Generation(), before);
}

INSTANTIATE_TEST_SUITE_P(InMemoryAndOnDisk, WriteGroupTest, ::testing::Bool());

// Stores in memory are files of one process-wide file system: each must
// still be a database of its own.
TEST(InMemoryStoreTest, EachStoreKeepsItsOwnRecords) {
  auto count = [](store::Store& s) {
    int64_t n = -1;
    Status read = s.Read([&](store::Tx& tx) -> Status {
      OSTCLI_TRY(store::Stmt * q, tx.Dynamic("SELECT count(*) FROM records"));
      q->Reset();
      OSTCLI_TRY(bool row, q->Step());
      if (row) n = q->Int(0);
      q->Reset();
      return Ok();
    });
    EXPECT_TRUE(read.ok()) << read.error().Text();
    return n;
  };
  auto put = [](store::Store& s, int records) {
    Status stored = s.Run([&](store::Tx& tx) -> Status {
      OSTCLI_TRY(int64_t coll, tx.Collection("p", "c"));
      for (int i = 0; i < records; ++i) {
        OSTCLI_TRY(int64_t rid, tx.PutRecord(coll, 0, titled("x")));
        (void)rid;
      }
      return Ok();
    });
    EXPECT_TRUE(stored.ok()) << stored.error().Text();
  };
  auto a = store::Store::Open("");
  auto b = store::Store::Open("");
  ASSERT_TRUE(a.ok() && b.ok());
  put(**a, 3);
  put(**b, 5);
  EXPECT_EQ(count(**a), 3);
  EXPECT_EQ(count(**b), 5);
  // A store opened after one closed starts empty.
  a->reset();
  auto c = store::Store::Open("");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(count(**c), 0);
}

// Key rows keep short values and leave long ones to the records: a long
// UNIQUE value is still found, replaced, listed and told apart from
// another long value whose hash is the same.
TEST(FileStoreTest, LongKeyValuesAreKeptOnceAndFoundByTheRecord) {
  testutil::TempDir dir;
  auto s = store::Store::Open(dir.path() + "/ostrel.db");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  store::Store& store = **s;
  const std::string long_a = "https://example.com/" + std::string(100, 'a');
  const std::string long_b = "https://example.com/" + std::string(100, 'b');
  auto keyed = [](const std::string& url) {
    engine::Record r;
    (*r.mutable_values())["url"].set_single(url);
    return r;
  };
  auto value = [](const std::string& url) {
    engine::Value v;
    v.set_single(url);
    return v;
  };
  int64_t coll = 0, rid_a = 0, rid_b = 0, rid_short = 0;
  Status made = store.Run([&](store::Tx& tx) -> Status {
    OSTCLI_TRY(coll, tx.Collection("p", "c"));
    engine::Field url;
    url.set_name("url");
    url.set_mode(engine::Field::UNIQUE);
    OSTCLI_RETURN_IF_ERROR(tx.InsertField(coll, url));
    OSTCLI_TRY(rid_a, tx.PutRecord(coll, 0, keyed(long_a)));
    OSTCLI_TRY(rid_b, tx.PutRecord(coll, 0, keyed(long_b)));
    OSTCLI_TRY(rid_short, tx.PutRecord(coll, 0, keyed("short")));
    return Ok();
  });
  ASSERT_TRUE(made.ok()) << made.error().Text();

  struct Case {
    std::string url;
    int64_t want;  // 0: none
  };
  auto find = [&](const std::vector<Case>& cases) {
    Status read = store.Read([&](store::Tx& tx) -> Status {
      for (const Case& c : cases) {
        OSTCLI_TRY(auto found, tx.FindRecord(coll, "url", value(c.url)));
        EXPECT_EQ(found ? found->rid : 0, c.want) << c.url;
      }
      return Ok();
    });
    ASSERT_TRUE(read.ok()) << read.error().Text();
  };
  find({{long_a, rid_a}, {long_b, rid_b}, {"short", rid_short}, {long_a + "x", 0}, {long_a.substr(0, 64), 0}});
  // The worst case of a hash: the first record's long value under the
  // second one's hash. The second is still found, past the first.
  ASSERT_TRUE(store
                  .Run([&](store::Tx& tx) -> Status {
                    OSTCLI_TRY(
                        store::Stmt * same,
                        tx.Dynamic(absl::StrCat("UPDATE record_values SET hash = (SELECT hash FROM record_values "
                                                "WHERE rid = ",
                                                rid_b, ") WHERE rid = ", rid_a)));
                    same->Reset();
                    OSTCLI_RETURN_IF_ERROR(same->Run());
                    same->Reset();
                    return Ok();
                  })
                  .ok());
  find({{long_b, rid_b}, {long_b.substr(0, 100), 0}});

  Status read = store.Read([&](store::Tx& tx) -> Status {
    OSTCLI_TRY(store::Stmt * kept, tx.Dynamic("SELECT COUNT(*) FROM record_values WHERE value IS NOT NULL"));
    kept->Reset();
    OSTCLI_TRY(bool row, kept->Step());
    EXPECT_TRUE(row);
    EXPECT_EQ(kept->Int(0), 1);  // only the short value
    kept->Reset();
    OSTCLI_TRY(auto keys, tx.ListKeys(coll, "url", 0, 10));
    EXPECT_EQ(keys.size(), 3u);
    for (const auto& [rid, v] : keys) {
      EXPECT_EQ(v.single(), rid == rid_a ? long_a : rid == rid_b ? long_b : "short");
    }
    return Ok();
  });
  ASSERT_TRUE(read.ok()) << read.error().Text();
}

// A busy writer's log is copied into the database by the store's
// checkpoint thread, and starts again from its beginning: it neither grows
// without end nor waits for the writer to copy all of it.
TEST(FileStoreTest, CheckpointThreadCopiesTheLogOfABusyWriter) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/ostrel.db";
  auto s = store::Store::Open(path);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  store::Store& store = **s;
  int64_t coll = 0;
  ASSERT_TRUE(store
                  .Run([&](store::Tx& tx) -> Status {
                    OSTCLI_TRY(coll, tx.Collection("p", "c"));
                    return Ok();
                  })
                  .ok());
  // About ten pages a commit.
  engine::Record big;
  (*big.mutable_values())["body"].set_single(std::string(36000, 'x'));
  auto put = [&] {
    Status put = store.Run([&](store::Tx& tx) -> Status {
      OSTCLI_TRY(int64_t rid, tx.PutRecord(coll, 0, big));
      (void)rid;
      return Ok();
    });
    ASSERT_TRUE(put.ok()) << put.error().Text();
  };
  for (int i = 0; i < 20000 && store.Checkpoints().background < 1; ++i) put();
  EXPECT_GE(store.Checkpoints().background, 1u);
  // The writer copies what it appended meanwhile, and a later write starts
  // the log again: the log's header counts the starts.
  for (int i = 0; i < 20000 && store.Checkpoints().writer < 1; ++i) put();
  for (int i = 0; i < 3; ++i) put();
  std::ifstream wal(path + "-wal", std::ios::binary);
  unsigned char header[16] = {};
  ASSERT_TRUE(wal.read(reinterpret_cast<char*>(header), sizeof header));
  const uint32_t starts =
      uint32_t{header[12]} << 24 | uint32_t{header[13]} << 16 | uint32_t{header[14]} << 8 | header[15];
  EXPECT_GE(starts, 1u);
}

}  // namespace
}  // namespace ostcli::server
