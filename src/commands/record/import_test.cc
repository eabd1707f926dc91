// record import against an in-process record pipeline that answers every
// call after a delay without holding a thread for it, counting the calls it
// holds at once: the import must keep at most -workers calls in flight, send
// each row once, and refuse rows the conversion refuses with a clear error.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/dial.h"
#include "commands/common/test_env.h"
#include "commands/record/subcommands.h"
#include "ostrel/engine/v2/schema.grpc.pb.h"
#include "ostrel/pipeline/v2/record.grpc.pb.h"
#include "testutil/temp_dir.h"
#include "util/std_log.h"

namespace ostcli::commands::record {
namespace {

namespace enginepb = ::ostrel::engine::v2;
namespace pipelinepb = ::ostrel::pipeline::v2;

// Fields _id and sku, both UNIQUE.
class FakeSchema final : public enginepb::Schema::Service {
 public:
  // Lists _id before sku, and the import tries the unique fields in that order: a row holding both
  // is keyed by _id, a row holding just sku by sku.
  grpc::Status ListFields(grpc::ServerContext*, const enginepb::ListFieldsRequest*,
                          enginepb::ListFieldsResponse* resp) override {
    for (const char* name : {"_id", "sku"}) {
      enginepb::Field* f = resp->add_fields();
      f->set_name(name);
      f->set_mode(enginepb::Field::UNIQUE);
    }
    return grpc::Status::OK;
  }
};

// Answers ReplaceRecord after `delay`; one thread finishes the calls in the
// order they came, so a call waiting holds no thread. Keys whose value is
// "refused" are refused.
class FakePipeline final : public pipelinepb::Store::CallbackService {
 public:
  // The finisher thread starts inside the constructor and uses the mutex, the condition variable
  // and the queue at once, so those members must be declared, and thereby built, before finisher_.
  explicit FakePipeline(std::chrono::milliseconds delay) : delay_(delay), finisher_([this] { finish(); }) {}
  ~FakePipeline() override {
    {
      // Setting stop_ under the lock keeps the finisher from missing it between testing its
      // condition and going to sleep, which would leave join() waiting.
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    finisher_.join();
  }

  grpc::ServerUnaryReactor* ReplaceRecord(grpc::CallbackServerContext* ctx, const pipelinepb::ReplaceRecordRequest* req,
                                          pipelinepb::ReplaceRecordResponse*) override {
    // The reactor is returned unfinished; the call stays open until finish() calls Finish on it.
    // That is what lets many calls wait without a thread each.
    grpc::ServerUnaryReactor* reactor = ctx->DefaultReactor();
    grpc::Status status = req->key().value().single() == "refused"
                              ? grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "refused")
                              : grpc::Status::OK;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Refused calls are recorded too, so requests() tells what was sent, not what was accepted.
      requests_.push_back(*req);
      // The count is raised and compared under one lock, so the peak is exact: with 3 calls held
      // and an earlier peak of 3, a fourth makes both 4.
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
      // The due time is taken under the lock and the delay is the same for each call, so the queue
      // is also in order of due time and the finisher need only look at its front.
      due_.push_back({std::chrono::steady_clock::now() + delay_, reactor, status});
    }
    cv_.notify_all();
    return reactor;
  }

  size_t max_in_flight() {
    std::lock_guard<std::mutex> l(mu_);
    return max_in_flight_;
  }
  // Returns a copy, so a test can go through the requests without holding the lock.
  std::vector<pipelinepb::ReplaceRecordRequest> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    grpc::ServerUnaryReactor* reactor;
    grpc::Status status;
  };
  // Takes calls from the front of the queue, waits for their due time and finishes them, until
  // stopped with an empty queue. Calls still queued at the stop are finished first, since gRPC
  // needs each reactor finished before the call can end.
  void finish() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !due_.empty(); });
      if (stop_ && due_.empty()) return;
      // A copy, because the queue entry is destroyed by pop_front before its reactor and status
      // are used.
      Due d = due_.front();
      // Sleeps until the call is due or stop_ is set. New arrivals also wake the thread, but the
      // condition sends it back to sleep; after a stop, the remaining delays are cut short.
      if (cv_.wait_until(l, d.at, [&] { return stop_; }) && !stop_) continue;
      due_.pop_front();
      // Counted down before Finish: once the client sees the answer it may send its next call, and
      // with 512 allowed that call would otherwise be counted as number 513.
      --in_flight_;
      // Finish runs without the lock, so handlers of new calls can queue their work meanwhile.
      l.unlock();
      d.reactor->Finish(d.status);
      l.lock();
    }
  }

  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Due> due_;
  bool stop_ = false;
  size_t in_flight_ = 0, max_in_flight_ = 0;
  std::vector<pipelinepb::ReplaceRecordRequest> requests_;
  std::thread finisher_;
};

// Runs the import against a real gRPC server on the loopback address. A test calls start() first
// with the delay it wants, then RunImport with client_, and reads the results from pipeline_ and
// log_.
class ImportTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds delay) {
    pipeline_ = std::make_unique<FakePipeline>(delay);
    grpc::ServerBuilder b;
    int port = 0;
    // Port 0 lets the system choose a free port. The number is stored in port by BuildAndStart, so
    // the client's endpoint can be put together only after it.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&schema_);
    b.RegisterService(pipeline_.get());
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    auto c = client::Client::New("proj", "coll",
                                 {client::WithEndpoint("127.0.0.1:" + std::to_string(port)),
                                  client::WithDialOption(client::InsecureTransport())});
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = std::move(*c);
    // The sink keeps a pointer to this fixture, which is why TearDown removes it before anything
    // else.
    util::SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      log_.emplace_back(line.substr(20));  // after "YYYY/MM/DD hh:mm:ss "
    });
  }
  void TearDown() override {
    util::SetLogSinkForTest(nullptr);
    client_.reset();
    // Shutdown waits for open calls to end, and those are ended by the finisher thread of
    // pipeline_, so the pipeline is destroyed last.
    if (server_) server_->Shutdown();
    server_.reset();
    pipeline_.reset();
  }

  testutil::TempDir dir_;
  FakeSchema schema_;
  std::unique_ptr<FakePipeline> pipeline_;  // outlives the server's calls
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<client::Client> client_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(ImportTest, ManyWorkersKeepAtMostThatManyCallsInFlightAndSendEachRowOnce) {
  start(std::chrono::milliseconds(20));
  std::string csv = "sku,title\n";
  // Each sku is different, s0 to s2999, so a row sent twice or left out shows up in the counts
  // below.
  for (int i = 0; i < 3000; ++i) csv += "s" + std::to_string(i) + ",T\n";
  std::string path = dir_.Join("rows.csv");
  testutil::WriteFile(path, csv);
  TestEnv t(client_.get());
  Status st = RunImport(t.env, {"-name", "rec", "-file", path, "-workers", "512"});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(t.out.str(), "");
  EXPECT_EQ(log_, (std::vector<std::string>{"Records processed: 1000\n", "Records processed: 2000\n",
                                            "Records processed: 3000\n", "Total: 3000\n", "Failed: 0\n"}));
  std::set<std::string> keys;
  for (const auto& r : pipeline_->requests()) keys.insert(r.key().value().single());
  // 3000 different keys in 3000 requests: together the two checks prove that no row was lost or
  // repeated. Either one alone would miss a case.
  EXPECT_EQ(keys.size(), 3000u);
  EXPECT_EQ(pipeline_->requests().size(), 3000u);
  // At most 512 at once, and far more than one thread per core would give.
  EXPECT_LE(pipeline_->max_in_flight(), 512u);
  // Sending one call at a time would give a peak of 1; this bound shows that the window really
  // fills with waiting calls.
  EXPECT_GE(pipeline_->max_in_flight(), 64u);
}

// Rows 1, 3 and 5 reach the service. Row 2 fails while its request is written and row 4 for want
// of a key, so neither is sent; row 3 is sent and refused there.
TEST_F(ImportTest, RowsTheConversionOrTheServiceRefuseFailWithAClearError) {
  start(std::chrono::milliseconds(0));
  std::string path = dir_.Join("rows.csv");
  testutil::WriteFile(path,
                      "sku,title,_id\n"
                      "a,Tea,id-a\n"
                      "b,Caf\xe9,\n"           // Latin-1, not UTF-8
                      "refused,Ok,\n"
                      ",,\n"                  // every cell empty: no unique field
                      "c,\xe2\x82\xac 5,\n");  // UTF-8
  TestEnv t(client_.get());
  // One worker makes the order certain: the call of row 3 must end before row 4 is handled, so its
  // failure is printed first, and the requests arrive in row order.
  Status st = RunImport(t.env, {"-name", "rec", "-version", "v3", "-file", path, "-workers", "1",
                                "-inputs", "{\"lang\":\"fr\"}"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "could not import 3 of 5 records");
  EXPECT_EQ(t.out.str(),
            "could not create record 2: invalid UTF-8 in field \"title\"\n"
            "could not create record 3: rpc error: code = InvalidArgument desc = refused\n"
            "could not create record 4: record does not contain a field that is a unique identifier\n");
  EXPECT_EQ(log_, (std::vector<std::string>{"Total: 5\n", "Failed: 3\n"}));

  std::vector<pipelinepb::ReplaceRecordRequest> reqs = pipeline_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The first unique field of the schema that the row holds gives the key;
  // _id never travels in the record.
  const pipelinepb::ReplaceRecordRequest& a = reqs[0];
  EXPECT_EQ(a.pipeline().name(), "rec");
  EXPECT_EQ(a.pipeline().version(), "v3");
  EXPECT_EQ(a.values().fields().at("lang").string_value(), "fr");
  EXPECT_EQ(a.key().field(), "_id");
  EXPECT_EQ(a.key().value().single(), "id-a");
  // Row 1 has three cells, but only sku and title are in the record, as _id has become the key.
  EXPECT_EQ(a.record().values().size(), 2u);
  EXPECT_EQ(a.record().values().at("title").single(), "Tea");
  // The third request is row 5. Its _id cell is empty and does not count as held, so the key falls
  // to sku.
  EXPECT_EQ(reqs[2].key().field(), "sku");
  EXPECT_EQ(reqs[2].record().values().at("title").single(), "\xe2\x82\xac 5");
}

// The limit is checked right after the flags are parsed, before the file is opened or the client
// used. The second run tests the boundary: 1024 passes, since only larger numbers are refused.
TEST_F(ImportTest, WorkersBeyondTheLimitAreRefusedBeforeAnyCall) {
  start(std::chrono::milliseconds(0));
  std::string path = dir_.Join("rows.csv");
  testutil::WriteFile(path, "sku\na\n");
  TestEnv t(client_.get());
  Status st = RunImport(t.env, {"-name", "rec", "-file", path, "-workers", "100000"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "-workers must be at most 1024, got 100000");
  EXPECT_TRUE(pipeline_->requests().empty());
  // The most allowed is served.
  ASSERT_TRUE(RunImport(t.env, {"-name", "rec", "-file", path, "-workers", "1024"}).ok());
  // The pipeline keeps requests across both runs, so a count of 1 also confirms that the refused
  // run sent nothing.
  EXPECT_EQ(pipeline_->requests().size(), 1u);
}

}  // namespace
}  // namespace ostcli::commands::record
