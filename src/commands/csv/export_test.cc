// csv export against an in-process record store: what a row holds when the
// record lacks the key field, and a key listing that fails midway.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "client/client.h"
#include "client/dial.h"
#include "commands/common/test_env.h"
#include "commands/csv/subcommands.h"
#include "ostrel/engine/v2/record.grpc.pb.h"
#include "testutil/temp_dir.h"

namespace ostcli::commands::csv {
namespace {

namespace pb = ::ostrel::engine::v2;

std::string numbered(const char* prefix, int i) {
  std::string s = prefix;
  s += std::to_string(i);
  return s;
}

// Keys k0..k<n-1> of field "code", pages of 2. Records hold "name" and, for
// even numbers only, "code" itself; k3 cannot be read. Pages from fail_at on
// fail.
class FakeStore final : public pb::Store::Service {
 public:
  grpc::Status GetRecord(grpc::ServerContext*, const pb::GetRecordRequest* req, pb::GetRecordResponse* resp) override {
    const std::string& v = req->key().value().single();
    // Drops the leading letter, so k4 gives 4.
    int i = std::stoi(v.substr(1));
    // Comes before the unavailable check, so k3 stays not found whatever unavailable_from is.
    if (i == 3) return grpc::Status(grpc::StatusCode::NOT_FOUND, "gone");
    if (unavailable_from >= 0 && i >= unavailable_from) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
    auto& values = *resp->mutable_record()->mutable_values();
    values["name"].set_single(numbered("n", i));
    // An odd record lacks the key field, which makes the export write the key's own text in the
    // first column.
    if (i % 2 == 0) values["code"].set_single(v);
    // Record 0 alone has the two other kinds of value: a list, exported as [a b], and bytes,
    // exported as their numbers, [104 105] for hi.
    if (i == 0) {
      for (std::string tag : {std::string("a"), std::string("b")}) {
        values["tags"].mutable_repeated()->add_values(std::move(tag));
      }
      values["raw"].set_single_bytes(std::string("hi"));
    }
    return grpc::Status::OK;
  }
  grpc::Status ListKeys(grpc::ServerContext*, const pb::ListKeysRequest* req, pb::ListKeysResponse* resp) override {
    // Counted before the failure check, so a failed call counts too.
    ++list_calls;
    // The page token is the number of the page's first key. With n at 6 the pages start at 0, 2
    // and 4, and the last gets no next token because 4 + 2 is not below 6.
    int start = req->page_token().empty() ? 0 : std::stoi(req->page_token());
    if (fail_at >= 0 && start >= fail_at) return grpc::Status(grpc::StatusCode::INTERNAL, "listing broke");
    for (int i = start; i < n && i < start + 2; ++i) {
      pb::Key* k = resp->add_keys();
      k->set_field(req->field());
      k->mutable_value()->set_single(numbered("k", i));
    }
    if (start + 2 < n) resp->set_next_page_token(std::to_string(start + 2));
    return grpc::Status::OK;
  }
  // Set by the test while gRPC's threads read them.
  std::atomic<int> n = 6;
  // Compared with a page's first key number, not with a count of pages: 4 fails the third page. A
  // negative value turns the failure off.
  std::atomic<int> fail_at = -1;
  std::atomic<int> unavailable_from = -1;  // records from this number on cannot be read
  std::atomic<int> list_calls = 0;
};

// Serves FakeStore through a real gRPC server on the loopback address, so the export runs through
// the client's own calls.
class CsvExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system pick a free port. gRPC fills in the variable during BuildAndStart, so
    // the client can be made only after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&store_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    auto c = client::Client::New("proj", "coll",
                                 {client::WithEndpoint("127.0.0.1:" + std::to_string(port)),
                                  client::WithDialOption(client::InsecureTransport())});
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = std::move(*c);
  }
  void TearDown() override {
    // The client is dropped before the server it is connected to.
    client_.reset();
    server_->Shutdown();
  }
  // Reads in binary mode, so line ends are compared as written. A file that cannot be opened gives
  // empty text.
  std::string readOut() {
    std::ifstream f(dir_.Join("out.csv"), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  testutil::TempDir dir_;
  // Declared before the server, which holds a pointer to it, and so destroyed after it.
  FakeStore store_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<client::Client> client_;
};

TEST_F(CsvExportTest, KeyTextStandsInForAMissingKeyFieldAndFailuresArePrinted) {
  TestEnv t(client_.get());
  // One worker makes the order of the rows fixed, which comparing the whole file needs.
  Status st = RunExport(t.env, {"-field", "code", "-fields", "name,tags,raw", "-limit", "-1", "-workers", "1", "-path",
                                dir_.Join("out.csv")});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(readOut(),
            "code,name,tags,raw\n"
            "k0,n0,[a b],[104 105]\n"
            "\"Key{Field: \"\"code\"\", Value: \"\"k1\"\"}\",n1,,\n"
            "k2,n2,,\n"
            "k4,n4,,\n"
            "\"Key{Field: \"\"code\"\", Value: \"\"k5\"\"}\",n5,,\n");
  // The record k3 is reported here and has no row, yet the command returns ok.
  EXPECT_EQ(t.out.str(),
            "failed to get record (Key{Field: \"code\", Value: \"k3\"}): rpc error: code = NotFound desc = gone\n");
}

TEST_F(CsvExportTest, ListingFailingMidwayKeepsTheRowsOfKeysSentBefore) {
  // The pages at 0 and 2 give k0 to k3 and the page at 4 fails; k3 is not found, so three rows
  // remain.
  store_.fail_at = 4;
  TestEnv t(client_.get());
  Status st = RunExport(t.env, {"-field", "code", "-limit", "-1", "-workers", "1", "-path", dir_.Join("out.csv")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "could not get key: rpc error: code = Internal desc = listing broke");
  EXPECT_EQ(readOut(), "code\nk0\n\"Key{Field: \"\"code\"\", Value: \"\"k1\"\"}\"\nk2\n");
}

TEST_F(CsvExportTest, RecordsNotReadForAnotherReasonThanNotFoundAreCounted) {
  // Of the six keys only k5 is affected. The 6 in the error counts every key sent, k3 included,
  // while the 1 leaves k3 out.
  store_.unavailable_from = 5;
  TestEnv t(client_.get());
  Status st = RunExport(t.env, {"-field", "code", "-limit", "-1", "-workers", "1", "-path", dir_.Join("out.csv")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "could not export 1 of 6 records");
  EXPECT_EQ(t.out.str(),
            "failed to get record (Key{Field: \"code\", Value: \"k3\"}): rpc error: code = NotFound desc = gone\n"
            "failed to get record (Key{Field: \"code\", Value: \"k5\"}): rpc error: code = Unavailable desc = down\n");
  EXPECT_EQ(readOut(), "code\nk0\n\"Key{Field: \"\"code\"\", Value: \"\"k1\"\"}\"\nk2\nk4\n");
}

// When the service fails before the first row, the file the export was to
// replace stays as it was.
TEST_F(CsvExportTest, FailingServiceKeepsTheFileItWasToReplace) {
  // In the second case k3 is merely not found, but the five other failures without a row are
  // enough to keep the file. In the third the first page gives k0 and k1, so rows exist and the
  // new file takes the old one's place.
  struct Case {
    int fail_at, unavailable_from;
    const char* want;
  } cases[] = {
      {0, -1, "old\n"},                          // the listing fails at once
      {-1, 0, "old\n"},                          // no record can be read
      {2, -1, "code\nk0\n\"Key{Field: \"\"code\"\", Value: \"\"k1\"\"}\"\n"},  // rows, then the listing fails
  };
  for (const Case& c : cases) {
    store_.fail_at = c.fail_at;
    store_.unavailable_from = c.unavailable_from;
    // Written before each run, because the old text can be kept only where a file already stands
    // at the path.
    testutil::WriteFile(dir_.Join("out.csv"), "old\n");
    TestEnv t(client_.get());
    EXPECT_FALSE(RunExport(t.env, {"-field", "code", "-limit", "-1", "-workers", "1", "-path", dir_.Join("out.csv")}).ok());
    EXPECT_EQ(readOut(), c.want) << c.fail_at << " " << c.unavailable_from;
  }
}

// Pages are asked for ahead of the keys taken, but never beyond the limit.
TEST_F(CsvExportTest, ListsNoPageBeyondTheLimit) {
  // A page holds two keys, so a limit of 3 needs the pages at 0 and 2, and -1 reads all three.
  // Only -1 means no limit: -2 acts like 0, and the file holds just the header.
  struct Case {
    const char* limit;
    int pages;
    const char* want;
  } cases[] = {
      {"0", 0, "code\n"},
      {"-2", 0, "code\n"},
      {"2", 1, "code\nk0\n\"Key{Field: \"\"code\"\", Value: \"\"k1\"\"}\"\n"},
      {"3", 2, "code\nk0\n\"Key{Field: \"\"code\"\", Value: \"\"k1\"\"}\"\nk2\n"},
      {"-1", 3, nullptr},
  };
  for (const Case& c : cases) {
    // The cases share one server, so the count starts again for each.
    store_.list_calls = 0;
    TestEnv t(client_.get());
    Status st = RunExport(t.env, {"-field", "code", "-limit", c.limit, "-workers", "1", "-path", dir_.Join("out.csv")});
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(store_.list_calls, c.pages) << c.limit;
    // The last case checks the number of pages alone.
    if (c.want != nullptr) {
      EXPECT_EQ(readOut(), c.want) << c.limit;
    }
  }
}

}  // namespace
}  // namespace ostcli::commands::csv
