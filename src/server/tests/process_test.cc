// The ostrel-local binary: start-up lines, options, keys, signals and
// durability of its data folder.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "client/field.h"
#include "client/pipeline.h"
#include "ostrel/pipeline/v2/admin.grpc.pb.h"
#include "server/tests/harness.h"

namespace ostcli::server {
namespace {

using client::LocalValue;
using testing::Connect;
using testing::ServerProcess;
using testing::TempDir;
namespace pl = ::ostrel::pipeline::v2;

const std::string kKeyArg = std::string(testing::kKeyId) + ":" + testing::kSecret;

grpc::Status createRecordPipeline(const client::Client& c, const std::string& name) {
  pl::CreatePipelineRequest req;
  req.mutable_pipeline()->mutable_pipeline()->set_type(pl::RECORD_PIPELINE);
  req.mutable_pipeline()->mutable_pipeline()->mutable_identifier()->set_name(name);
  req.mutable_pipeline()->mutable_pipeline()->mutable_identifier()->set_version("v1");
  pl::CreatePipelineResponse resp;
  grpc::ClientContext call;
  if (Status st = c.NewContext({}).ApplyTo(&call); !st.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, st.error().Text());
  return pl::PipelineAdmin::NewStub(c.ClientConn())->CreatePipeline(&call, req, &resp);
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(Process, StartUpLinesAndGeneratedKey) {
  TempDir tmp;
  const std::string data = tmp.path() + "/data";
  std::string key_line;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto p = ServerProcess::Start({"-data", data});
    ASSERT_FALSE(p->address().empty()) << p->Stderr();
    ASSERT_EQ(p->lines().size(), 3u);
    EXPECT_EQ(p->lines()[0], "listening on " + p->address());
    EXPECT_EQ(p->lines()[1], "export GRPC_DEFAULT_SSL_ROOTS_FILE_PATH=" + testing::SharedTlsDir() + "/ca.pem");
    ASSERT_EQ(p->lines()[2].rfind("key: local-", 0), 0u);
    if (run == 0) key_line = p->lines()[2];
    EXPECT_EQ(p->lines()[2], key_line);  // kept in the data folder, not made anew

    // The printed key is accepted.
    std::string id = key_line.substr(5, key_line.find(' ', 5) - 5);
    std::string secret = key_line.substr(key_line.rfind(' ') + 1);
    auto c = Connect(p->address(), "proj", "coll", id, secret);
    EXPECT_TRUE(c->Schema().Fields({}).ok());
    EXPECT_EQ(p->Stop(SIGINT), 0);
  }
  EXPECT_EQ(modeOf(data), 0700u);
  EXPECT_EQ(modeOf(data + "/ostrel.db"), 0600u);
  EXPECT_EQ(modeOf(data + "/key"), 0600u);
}

TEST(Process, GivenKeysOnlyAndNoSecretInAnyOutput) {
  auto p = ServerProcess::Start({"-key", kKeyArg, "-key=second:0ther-secret"});
  ASSERT_FALSE(p->address().empty()) << p->Stderr();
  EXPECT_EQ(p->lines().size(), 2u);  // no key line for given keys
  for (auto [id, secret, ok] : {std::tuple{std::string(testing::kKeyId), std::string(testing::kSecret), true},
                                {"second", "0ther-secret", true},
                                {testing::kKeyId, "0ther-secret", false},
                                {"second", testing::kSecret, false}}) {
    auto c = Connect(p->address(), "proj", "coll", id, secret);
    EXPECT_EQ(c->Schema().Fields({}).ok(), ok) << id;
  }
  EXPECT_EQ(p->Stop(SIGTERM), 0);
  for (const std::string& out : {p->Stdout(), p->Stderr()}) {
    EXPECT_EQ(out.find(testing::kSecret), std::string::npos) << out;
    EXPECT_EQ(out.find("0ther-secret"), std::string::npos) << out;
  }
}

TEST(Process, BadOptionsExitWithStatus2) {
  for (const char* args : {"-key nocolon", "-key :x", "-page-size 0", "-nosuch 1", "stray"}) {
    SCOPED_TRACE(args);
    std::string cmd = std::string(OSTREL_LOCAL_BINARY) + " -listen 127.0.0.1:0 " + args + " >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

TEST(Process, DataSurvivesSigtermAndRestart) {
  TempDir tmp;
  const std::string data = tmp.path() + "/data";
  {
    auto p = ServerProcess::Start({"-data", data, "-key", kKeyArg});
    auto c = Connect(p->address(), "proj", "coll");
    schemafield::Field sku;
    sku.name = "sku";
    sku.type = "STRING";
    sku.mode = schemafield::Mode::kUnique;
    ASSERT_TRUE(c->Schema().CreateField({}, sku).ok());
    ASSERT_TRUE(createRecordPipeline(*c, "rp").ok());
    for (int i = 0; i < 20; ++i) {
      client::Record r{{"title", LocalValue::Text("t" + std::to_string(i))}};
      ASSERT_TRUE(c->Pipeline("rp", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text(std::to_string(i))), r).ok());
    }
    EXPECT_EQ(p->Stop(SIGTERM), 0);
  }
  auto p = ServerProcess::Start({"-data", data, "-key", kKeyArg});
  auto c = Connect(p->address(), "proj", "coll");
  auto got = c->GetRecord({}, client::NewKey("sku", LocalValue::Text("13")));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->at("title").text(), "t13");
  int n = 0;
  auto it = c->Keys({}, "sku");
  while (it.Next().ok()) ++n;
  EXPECT_EQ(n, 20);
  EXPECT_EQ(createRecordPipeline(*c, "rp").error_code(), grpc::ALREADY_EXISTS);  // the pipeline is back too
  EXPECT_TRUE(c->Pipeline("rp", "").CreateRecord({}, {}, {}).ok());
  EXPECT_EQ(p->Stop(SIGTERM), 0);
}

void stopDuringWrites(int sig);

// Writers keep storing while the server is stopped: with SIGTERM the calls
// under way finish and the process exits 0; with SIGKILL it dies at once.
// Either way the database restarts intact and keeps every acknowledged
// write.
TEST(Process, StopDuringWritesKeepsAConsistentDatabase) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
    stopDuringWrites(sig);
  }
}

void stopDuringWrites(int sig) {
  TempDir tmp;
  const std::string data = tmp.path() + "/data";
  auto p = ServerProcess::Start({"-data", data, "-key", kKeyArg});
  {
    auto c = Connect(p->address(), "proj", "coll");
    schemafield::Field sku;
    sku.name = "sku";
    sku.type = "STRING";
    sku.mode = schemafield::Mode::kUnique;
    ASSERT_TRUE(c->Schema().CreateField({}, sku).ok());
    ASSERT_TRUE(createRecordPipeline(*c, "rp").ok());
  }
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  // The last acknowledged n of each key, per writer (each writer owns its
  // keys): an acknowledged write must survive the kill.
  std::vector<std::map<std::string, int>> acked(4);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      auto c = Connect(p->address(), "proj", "coll");
      for (int i = 0; !stop; ++i) {
        client::Record r{{"writer", LocalValue::Int(w)}, {"n", LocalValue::Int(i)},
                         {"body", LocalValue::Text(std::string(200, 'a' + w))}};
        auto out = c->Pipeline("rp", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text(std::to_string(w * 1000000 + i % 50))), r);
        if (!out.ok()) break;
        acked[w][std::to_string(w * 1000000 + i % 50)] = i;
        ++acknowledged;
      }
    });
  }
  while (acknowledged < 300) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(p->Stop(sig), sig == SIGTERM ? 0 : 128 + SIGKILL);
  stop = true;
  for (auto& t : writers) t.join();

  // The file itself: intact, and every record's key rows match it.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data + "/ostrel.db").c_str(), &db), SQLITE_OK);
  auto scalar = [&](const char* sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sql;
    std::string out;
    if (sqlite3_step(s) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    return out;
  };
  EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
  int records = std::stoi(scalar("SELECT COUNT(*) FROM records"));
  EXPECT_GT(records, 0);
  EXPECT_LE(records, 200);  // 4 writers over 50 keys each: replaced, never duplicated
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM records r WHERE (SELECT COUNT(*) FROM record_values v "
                   "WHERE v.rid = r.rid AND v.field = 'sku') != 1"),
            "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM record_values v WHERE NOT EXISTS "
                   "(SELECT 1 FROM records r WHERE r.rid = v.rid)"),
            "0");
  sqlite3_close(db);

  // And the restarted server serves every record it lists.
  auto again = ServerProcess::Start({"-data", data, "-key", kKeyArg});
  auto c = Connect(again->address(), "proj", "coll");
  int listed = 0;
  auto it = c->Keys({}, "sku");
  for (;;) {
    auto k = it.Next();
    if (!k.ok()) break;
    ++listed;
    EXPECT_TRUE(c->GetRecord({}, *k).ok());
  }
  EXPECT_EQ(listed, records);
  for (const auto& keys : acked) {
    for (const auto& [sku, n] : keys) {
      auto got = c->GetRecord({}, client::NewKey("sku", LocalValue::Text(sku)));
      ASSERT_TRUE(got.ok()) << "acknowledged record " << sku << " lost";
      // The acknowledged write or a later one (committed, answer lost).
      EXPECT_GE(std::stoi(got->at("n").text()), n) << sku;
    }
  }
  EXPECT_TRUE(c->Pipeline("rp", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text("after")), {}).ok());
  EXPECT_EQ(again->Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace ostcli::server
