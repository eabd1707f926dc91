// record export against an in-process record store whose GetRecord answers
// out of order (later keys faster), whose listing pages are small and may
// fail midway, and some of whose records cannot be read: the file, the count
// and the log must be those of reading one record after another.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/dial.h"
#include "commands/common/test_env.h"
#include "commands/record/record_json.h"
#include "commands/record/row_record.h"
#include "commands/record/subcommands.h"
#include "ostrel/engine/v2/record.grpc.pb.h"
#include "testutil/temp_dir.h"
#include "util/std_log.h"

namespace ostcli::commands::record {
namespace {

namespace pb = ::ostrel::engine::v2;

// Records _id "r0".."r<n-1>", each {"n": "<i>"}; listing pages of 3 keys.
class FakeStore final : public pb::Store::Service {
 public:
  explicit FakeStore(int n) : n_(n) {}

  grpc::Status GetRecord(grpc::ServerContext*, const pb::GetRecordRequest* req, pb::GetRecordResponse* resp) override {
    const std::string& id = req->key().value().single();
    int i = std::stoi(id.substr(1));
    // Earlier keys answer later, so calls finish out of order.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (15 - i % 16)));
    if (unreadable_.count(i) != 0) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no record " + id);
    if (unavailable_.count(i) != 0) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
    pb::Value v;
    v.set_single(std::to_string(i));
    (*resp->mutable_record()->mutable_values())["n"] = v;
    (*resp->mutable_record()->mutable_values())["_id"].set_single(id);
    return grpc::Status::OK;
  }

  grpc::Status ListKeys(grpc::ServerContext*, const pb::ListKeysRequest* req, pb::ListKeysResponse* resp) override {
    int start = req->page_token().empty() ? 0 : std::stoi(req->page_token());
    if (fail_at_ >= 0 && start >= fail_at_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "listing broke");
    for (int i = start; i < n_ && i < start + 3; ++i) {
      pb::Key* k = resp->add_keys();
      k->set_field(req->field());
      std::string id = "r";
      id += std::to_string(i);
      k->mutable_value()->set_single(std::move(id));
    }
    if (start + 3 < n_) resp->set_next_page_token(std::to_string(start + 3));
    return grpc::Status::OK;
  }

  int n_;
  int fail_at_ = -1;          // the first key whose page fails
  std::set<int> unreadable_;  // GetRecord fails for these
  std::set<int> unavailable_;  // and for these, with another code than NotFound
};

class ExportTest : public ::testing::Test {
 protected:
  void start(FakeStore* store) {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(store);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    auto c = client::Client::New("proj", "coll",
                                 {client::WithEndpoint("127.0.0.1:" + std::to_string(port)),
                                  client::WithDialOption(client::InsecureTransport())});
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = std::move(*c);
    util::SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      log_.emplace_back(line);
    });
  }
  // A store that outlives the server answering with it, so no call can
  // reach it once it is gone.
  FakeStore& newStore(int n) { return *stores_.emplace_back(std::make_unique<FakeStore>(n)); }

  void TearDown() override {
    util::SetLogSinkForTest(nullptr);
    client_.reset();
    if (server_) server_->Shutdown();
    server_.reset();
  }

  // What reading one record after another writes for keys [0, n) less
  // unreadable ones.
  static std::string expectedFile(int n, const std::set<int>& unreadable) {
    std::string want;
    for (int i = 0; i < n; ++i) {
      if (unreadable.count(i) != 0) continue;
      want += "{\"_id\":\"r" + std::to_string(i) + "\",\"n\":\"" + std::to_string(i) + "\"}\n";
    }
    return want;
  }

  static std::string readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const std::string& line : log_) out.push_back(line.substr(20));  // after "YYYY/MM/DD hh:mm:ss "
    return out;
  }

  testutil::TempDir dir_;
  std::vector<std::unique_ptr<FakeStore>> stores_;  // before server_: it ends first
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<client::Client> client_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(ExportTest, RecordsInKeyOrderWithFailuresLoggedInOrder) {
  FakeStore& store = newStore(2100);
  store.unreadable_ = {5, 17, 1500};
  start(&store);
  TestEnv t(client_.get());
  std::string path = dir_.Join("a/b/out.jsonl");
  Status st = RunExport(t.env, {"-file", path});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(readFile(path), expectedFile(2100, store.unreadable_));
  // 1000 and 2000 records were exported once 1001 and 2002 keys were read.
  EXPECT_EQ(t.out.str(), "1000 records exported...\n2000 records exported...\nExport complete: 2097 records\n");
  std::vector<std::string> want;
  for (int i : {5, 17, 1500}) {
    want.push_back("Could not get record: rpc error: code = NotFound desc = no record r" + std::to_string(i) + "\n");
  }
  EXPECT_EQ(logLines(), want);
}

TEST_F(ExportTest, ListingFailingMidwayKeepsEveryRecordListedBefore) {
  for (int fail_at : {0, 3, 30}) {
    SCOPED_TRACE(fail_at);
    FakeStore& store = newStore(100);
    store.fail_at_ = fail_at;
    store.unreadable_ = {1};
    start(&store);
    TestEnv t(client_.get());
    std::string path = dir_.Join("out-" + std::to_string(fail_at) + ".jsonl");
    Status st = RunExport(t.env, {"-file", path});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "could not run key iterator: rpc error: code = Unavailable desc = listing broke");
    EXPECT_EQ(readFile(path), expectedFile(fail_at, store.unreadable_));
    EXPECT_EQ(t.out.str(), "");
    TearDown();
    log_.clear();
  }
}

TEST_F(ExportTest, EmptyCollectionGivesEmptyFileAndZeroCount) {
  FakeStore& store = newStore(0);
  start(&store);
  TestEnv t(client_.get());
  std::string path = dir_.Join("out.jsonl");
  testutil::WriteFile(path, "old content\n");
  ASSERT_TRUE(RunExport(t.env, {"-file", path}).ok());
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(t.out.str(), "Export complete: 0 records\n");
}

TEST_F(ExportTest, FullDiskIsAnErrorNotACompleteExport) {
  FakeStore& store = newStore(3);
  start(&store);
  TestEnv t(client_.get());
  Status st = RunExport(t.env, {"-file", "/dev/full"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "write /dev/full: no space left on device");
  EXPECT_EQ(t.out.str(), "");
}

// The first block write fails while many calls are still in flight: the
// export ends at once with the write's error, its calls cancelled.
TEST_F(ExportTest, FullDiskMidwayEndsWithCallsInFlight) {
  FakeStore& store = newStore(4000);
  start(&store);
  TestEnv t(client_.get());
  Status st = RunExport(t.env, {"-file", "/dev/full"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "write /dev/full: no space left on device");
  EXPECT_EQ(t.out.str(), "1000 records exported...\n2000 records exported...\n");
}

TEST_F(ExportTest, RecordsNotReadForAnotherReasonThanNotFoundAreCounted) {
  FakeStore& store = newStore(10);
  store.unreadable_ = {2};
  store.unavailable_ = {4, 7};
  start(&store);
  TestEnv t(client_.get());
  std::string path = dir_.Join("out.jsonl");
  Status st = RunExport(t.env, {"-file", path});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "could not export 2 of 10 records");
  std::set<int> skipped = {2, 4, 7};
  EXPECT_EQ(readFile(path), expectedFile(10, skipped));
  EXPECT_EQ(t.out.str(), "Export complete: 7 records\n");
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "Could not get record: rpc error: code = NotFound desc = no record r2\n",
                            "Could not get record: rpc error: code = Unavailable desc = down\n",
                            "Could not get record: rpc error: code = Unavailable desc = down\n"}));
}

// An export that fails before its first record leaves the file it was to
// replace as it was; once records were exported, they are what the file
// holds.
TEST_F(ExportTest, FailingExportKeepsTheFileItWasToReplace) {
  struct Case {
    const char* name;
    int fail_at;                // first key whose listing page fails; -1: none
    std::set<int> unavailable;  // records that cannot be read
    const char* want;           // nullptr: the records read
  } cases[] = {
      {"listing fails at once", 0, {}, "old\n"},
      {"no record can be read", -1, {0, 1, 2, 3, 4}, "old\n"},
      {"listing fails after records", 3, {}, nullptr},
      {"some records cannot be read", -1, {1}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore& store = newStore(5);
    store.fail_at_ = c.fail_at;
    store.unavailable_ = c.unavailable;
    start(&store);
    TestEnv t(client_.get());
    std::string path = dir_.Join(std::string(c.name) + ".jsonl");
    testutil::WriteFile(path, "old\n");
    EXPECT_FALSE(RunExport(t.env, {"-file", path}).ok());
    std::set<int> skipped = c.unavailable;
    EXPECT_EQ(readFile(path), c.want != nullptr ? std::string(c.want)
                                                 : expectedFile(c.fail_at < 0 ? 5 : c.fail_at, skipped));
    // No temporary file is left behind.
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++files;
    EXPECT_EQ(files, static_cast<int>(&c - cases) + 1);
    TearDown();
    log_.clear();
  }
}

TEST(RecordJsonTest, MemberOrderEscapingListsAndBytes) {
  client::Record r;
  r["b"] = client::LocalValue::Text("<a & b>");
  r["a"] = client::LocalValue::TextList({"x", "y\"z"});
  r["B"] = client::LocalValue::Bytes(std::string("\x00\xff\x10", 3));
  r["c"] = client::LocalValue::Bytes("hi");
  std::string compact;
  ASSERT_TRUE(AppendRecordJson(&compact, r, JsonLayout::kCompact).ok());
  EXPECT_EQ(compact, R"({"B":"AP8Q","a":["x","y\"z"],"b":"\u003ca \u0026 b\u003e","c":"aGk="})");
  std::string indented;
  ASSERT_TRUE(AppendRecordJson(&indented, {{"x", client::LocalValue::TextList({})}}, JsonLayout::kIndented).ok());
  EXPECT_EQ(indented, "{\n  \"x\": []\n}");
}

TEST(RecordJsonTest, ViewOfAnAnswerWritesTheSameText) {
  pb::GetRecordResponse resp;
  auto& values = *resp.mutable_record()->mutable_values();
  values["b"].set_single("<a & b> \"q\" \xe2\x80\xa8");
  values["a"].mutable_repeated()->add_values("x");
  values["a"].mutable_repeated()->add_values("y\\z");
  values["B"].set_single_bytes(std::string("\x00\xff\x10", 3));
  values["e"].mutable_repeated();
  values["c"].set_single("");
  Result<client::Record> rec = client::RecordFromProto(&resp.record());
  ASSERT_TRUE(rec.ok());
  std::string want;
  ASSERT_TRUE(AppendRecordJson(&want, *rec, JsonLayout::kCompact).ok());
  client::RecordView view;
  const std::string bytes = resp.SerializeAsString();  // the view reads it
  ASSERT_TRUE(view.Decode(bytes).ok());
  std::string got = "x";
  AppendRecordViewJson(&got, view);
  EXPECT_EQ(got, "x" + want);
}

TEST(RowRecordTest, KindsAndKey) {
  readers::Row row;
  row.Set("title", readers::Value::Text("t"));
  row.Set("tags", readers::Value::FromList({readers::Value::Number("1.50"), readers::Value::Bool(true)}));
  row.Set("gone", readers::Value::Null());
  row.Set("sku", readers::Value::Text(""));
  client::Record r = RecordFromRow(std::move(row));
  EXPECT_EQ(r.at("title"), client::LocalValue::Text("t"));
  EXPECT_EQ(r.at("tags"),
            client::LocalValue::List({client::LocalValue::NumberText("1.50"), client::LocalValue::Bool(true)}));
  EXPECT_TRUE(r.at("gone").absent());

  // The first unique field the record holds gives the key, an empty value too.
  Result<client::Key> k = KeyFromRecord({"_id", "sku", "title"}, r);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->String(), "Key{Field: \"sku\", Value: \"\"}");
  Result<client::Key> none = KeyFromRecord({"_id"}, r);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "record does not contain a field that is a unique identifier");
}

}  // namespace
}  // namespace ostcli::commands::record
