// ostrel-local under calls that used to cost records or the service itself:
// UNIQUE values held by other records, huge or endless searches, a search
// whose caller gave up, a shutdown during a long call, a store that ran out
// of memory, and key listings over fields that are not keys. Each runs the
// real binary as a child process.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <atomic>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "client/call_context.h"
#include "client/field.h"
#include "client/pipeline.h"
#include "client/record.h"
#include "ostrel/engine/v2/schema.pb.h"
#include "ostrel/pipeline/v2/admin.grpc.pb.h"
#include "pipelinedoc/service_form.h"
#include "pipelinedoc/standard_pipelines.h"
#include "server/tests/harness.h"

namespace ostcli::server {
namespace {

using client::LocalValue;
using testing::addStep;
using testing::bind;
using testing::code;
using testing::constant;
using testing::field;
using testing::ServerProcess;
namespace pl = ::ostrel::pipeline::v2;

constexpr int kCancelledCode = 1, kInvalidArgumentCode = 3, kDeadlineExceededCode = 4, kAlreadyExistsCode = 6,
              kUnavailableCode = 14;
const std::string kKeyArg = std::string(testing::kKeyId) + ":" + testing::kSecret;

grpc::Status createPipeline(const client::Client& c, pl::Type type, const std::string& name,
                            void (*steps)(pl::Pipeline*) = nullptr) {
  pl::CreatePipelineRequest req;
  pl::Pipeline* p = req.mutable_pipeline();
  p->mutable_pipeline()->set_type(type);
  p->mutable_pipeline()->mutable_identifier()->set_name(name);
  p->mutable_pipeline()->mutable_identifier()->set_version("v1");
  if (steps) steps(p);
  pl::CreatePipelineResponse resp;
  grpc::ClientContext call;
  if (Status st = c.NewContext({}).ApplyTo(&call); !st.ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, st.error().Text());
  }
  return pl::PipelineAdmin::NewStub(c.ClientConn())->CreatePipeline(&call, req, &resp);
}

// The query text matched on each of fields, weighing alike.
void textBoosts(pl::Pipeline* p, std::initializer_list<const char*> fields) {
  for (const char* f : fields) {
    auto* s = addStep(p, pl::PRE_STEP, "index-text-index-boost");
    bind(s, "text", "q");
    constant(s, "field", f);
    constant(s, "score", "1.0");
  }
}

// A search shaped like the standard query pipeline: filter, spelling, then
// the text on two fields.
void searchSteps(pl::Pipeline* p) {
  addStep(p, pl::PRE_STEP, "set-filter");
  addStep(p, pl::PRE_STEP, "pagination");
  auto* spelling = addStep(p, pl::PRE_STEP, "index-spelling");
  bind(spelling, "text", "q");
  constant(spelling, "model", "default");
  textBoosts(p, {"title", "body"});
}

void recordSteps(pl::Pipeline* p) {
  constant(addStep(p, pl::PRE_STEP, "create-indexes"), "fields", "title,body");
  auto* spelling = addStep(p, pl::POST_STEP, "train-spelling");
  constant(spelling, "model", "default");
  constant(spelling, "fields", "title:title");
}

// Resident memory of a process, in bytes (0 when unknown).
int64_t residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

class ServiceFaultsTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"-key", kKeyArg});
    server_ = ServerProcess::Start(args);
    ASSERT_NE(server_, nullptr);
    c_ = testing::Connect(server_->address(), "faults", "things");
  }
  client::Pipeline records() const { return c_->Pipeline("rec", ""); }
  int64_t count() const {
    client::KeyIterator it = c_->Keys({}, "_id");
    int64_t n = 0;
    for (;;) {
      auto k = it.Next();
      if (!k.ok()) {
        EXPECT_TRUE(k.error().Is(client::ErrDone())) << k.error().Text();
        return n;
      }
      ++n;
    }
  }

  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<client::Client> c_;
};

client::Record rec(std::initializer_list<std::pair<const char*, std::string>> values) {
  client::Record r;
  for (const auto& [k, v] : values) r[k] = LocalValue::Text(v);
  return r;
}

// Detected schemas mark every field whose sampled values were all distinct
// UNIQUE, prices and times among them. A new record that happens to share
// such a value with other records must never take their place.
TEST_F(ServiceFaultsTest, UniqueValuesOfOtherRecordsRefuseTheCallAndDeleteNothing) {
  start();
  ASSERT_TRUE(c_->Schema().CreateField({}, field("sku", "STRING", schemafield::Mode::kUnique)).ok());
  ASSERT_TRUE(c_->Schema().CreateField({}, field("price", "DOUBLE", schemafield::Mode::kUnique)).ok());
  ASSERT_TRUE(c_->Schema().CreateField({}, field("created", "TIMESTAMP", schemafield::Mode::kUnique)).ok());
  ASSERT_TRUE(createPipeline(*c_, pl::RECORD_PIPELINE, "rec").ok());
  const std::pair<const char*, const char*> stored[] = {
      {"a", "10"}, {"b", "20"}, {"c", "30"}};
  for (auto [sku, price] : stored) {
    auto out = records().ReplaceRecord(
        {}, {}, client::NewKey("sku", LocalValue::Text(sku)),
        rec({{"price", price}, {"created", absl::StrCat("2024-01-0", price[0] - '0', "T00:00:00Z")}}));
    ASSERT_TRUE(out.ok()) << out.error().Text();
  }
  auto keyOf = [](const char* sku) { return client::NewKey("sku", LocalValue::Text(sku)); };

  struct Case {
    const char* name;
    std::optional<client::Key> key;
    client::Record record;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {"new key, another's price and a third's time", keyOf("d"),
       rec({{"price", "10"}, {"created", "2024-01-02T00:00:00Z"}}), "another record holds price \"10\""},
      {"new key, another's time", keyOf("d"), rec({{"price", "40"}, {"created", "2024-01-03T00:00:00Z"}}),
       "another record holds created \"2024-01-03T00:00:00Z\""},
      {"replacing a with b's price", keyOf("a"), rec({{"price", "20"}}), "another record holds price \"20\""},
      {"no key, c's sku", std::nullopt, rec({{"sku", "c"}, {"price", "50"}}), "another record holds sku \"c\""},
      {"replacing a with its own values", keyOf("a"),
       rec({{"price", "10"}, {"created", "2024-01-01T00:00:00Z"}}), ""},
      {"new key, new values", keyOf("e"), rec({{"price", "60"}}), ""},
  };
  int64_t want = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = records().ReplaceRecord({}, {}, c.key, c.record);
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok()) << out.error().Text();
      if (c.key && c.key->Value().text() == "e") ++want;
    } else {
      ASSERT_EQ(code(out), kAlreadyExistsCode) << (out.ok() ? "stored" : out.error().Text());
      EXPECT_NE(out.error().Text().find(c.error), std::string::npos) << out.error().Text();
    }
    EXPECT_EQ(count(), want);
    for (auto [sku, price] : stored) {
      auto got = c_->GetRecord({}, keyOf(sku));
      ASSERT_TRUE(got.ok()) << sku << ": " << got.error().Text();
      EXPECT_EQ(got->at("price").text(), price) << sku;
    }
  }
  EXPECT_EQ(code(c_->GetRecord({}, keyOf("d"))), 5);  // nothing of a refused call is stored
}

// Keys are listed over UNIQUE fields only: any other field would name
// records that GetRecord refuses one by one.
TEST_F(ServiceFaultsTest, KeysOfAFieldThatIsNotUniqueAreRefused) {
  start();
  ASSERT_TRUE(c_->Schema().CreateField({}, field("sku", "STRING", schemafield::Mode::kUnique)).ok());
  ASSERT_TRUE(c_->Schema().CreateField({}, field("title", "STRING")).ok());
  ASSERT_TRUE(createPipeline(*c_, pl::RECORD_PIPELINE, "rec").ok());
  ASSERT_TRUE(records().ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text("a")), rec({{"title", "t"}})).ok());
  const std::pair<const char*, const char*> cases[] = {
      {"nosuch", "unknown field \"nosuch\""},
      {"title", "field \"title\" is not a UNIQUE field"},
  };
  for (auto [name, text] : cases) {
    SCOPED_TRACE(name);
    auto it = c_->Keys({}, name);
    auto k = it.Next();
    ASSERT_EQ(code(k), kInvalidArgumentCode);
    EXPECT_NE(k.error().Text().find(text), std::string::npos) << k.error().Text();
  }
  auto it = c_->Keys({}, "sku");
  auto k = it.Next();
  ASSERT_TRUE(k.ok()) << k.error().Text();
  EXPECT_EQ((*k)->Value().text(), "a");
}

class SearchBoundsTest : public ServiceFaultsTest {
 protected:
  void SetUp() override {
    start();
    ASSERT_TRUE(c_->Schema().CreateField({}, field("sku", "STRING", schemafield::Mode::kUnique)).ok());
    ASSERT_TRUE(c_->Schema().CreateField({}, field("price", "DOUBLE")).ok());
    ASSERT_TRUE(createPipeline(*c_, pl::RECORD_PIPELINE, "rec", recordSteps).ok());
    ASSERT_TRUE(createPipeline(*c_, pl::QUERY_PIPELINE, "search", searchSteps).ok());
    const std::pair<const char*, const char*> rows[] = {
        {"chair", "oak chair with arms"}, {"table", "oak dining table"}, {"lamp", "brass reading lamp"}};
    for (auto [title, body] : rows) {
      ASSERT_TRUE(records()
                      .ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text(title)),
                                     rec({{"title", title}, {"body", body}, {"price", "10"}}))
                      .ok());
    }
  }
  // A search that gives up after `seconds`, so that one the server does
  // not bound shows as DeadlineExceeded.
  Result<client::SearchOutcome> search(const client::StringMap& values, int seconds = 20) {
    return c_->Pipeline("search", "").Search(client::CallContext().WithDeadline(absl::Now() + absl::Seconds(seconds)),
                                             values, {});
  }
};

TEST_F(SearchBoundsTest, OversizedQueriesAreRefusedAndLongWordsCostLittle) {
  std::string words;
  for (int i = 0; i < 20000; ++i) absl::StrAppend(&words, i ? " " : "", "w", i % 100);
  std::string sixty_five;
  for (int i = 0; i < 65; ++i) absl::StrAppend(&sixty_five, i ? " " : "", "oak");
  struct Case {
    const char* name;
    client::StringMap values;
    std::string error;  // "" when the search runs
  };
  const Case cases[] = {
      {"a 100 KB word", {{"q", std::string(100 * 1024, 'x')}}, "value \"q\" of 102400 bytes is over the limit of 16384 bytes"},
      {"20,000 words", {{"q", words}}, "is over the limit of 16384 bytes"},
      {"65 words", {{"q", sixty_five}}, "text of 65 words is over the limit of 64 words"},
      {"a long filter variable", {{"q", "oak"}, {"filter", std::string(20000, ' ') + "price > 1"}},
       "value \"filter\" of 20009 bytes is over the limit of 16384 bytes"},
      // Spelling leaves a long word alone: it is searched as written.
      {"a 3,000-letter word", {{"q", std::string(3000, 'q')}}, ""},
      {"a 33-letter word", {{"q", std::string(33, 'o')}}, ""},
      {"64 words", {{"q", sixty_five.substr(4)}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = search(c.values);
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok()) << out.error().Text();
    } else {
      ASSERT_EQ(code(out), kInvalidArgumentCode) << (out.ok() ? "answered" : out.error().Text());
      EXPECT_NE(out.error().Text().find(c.error), std::string::npos) << out.error().Text();
    }
  }
  auto oak = search({{"q", "oak"}});
  ASSERT_TRUE(oak.ok()) << oak.error().Text();
  EXPECT_EQ(oak->results.total_results, 2);
  EXPECT_LT(residentBytes(server_->pid()), int64_t{200} << 20);
}

TEST_F(SearchBoundsTest, FilterErrorsQuoteWhatTheCallerWrote) {
  const std::pair<const char*, const char*> cases[] = {
      {"price < 1e400", "filter value \"1e400\" for field \"price\" is not a number"},
      {"price < NaN", "filter value \"NaN\" for field \"price\" is not a number"},
      {"price < cheap", "filter value \"cheap\" for field \"price\" is not a number"},
  };
  for (auto [filter, text] : cases) {
    SCOPED_TRACE(filter);
    auto out = search({{"filter", filter}});
    ASSERT_EQ(code(out), kInvalidArgumentCode) << (out.ok() ? "answered" : out.error().Text());
    EXPECT_NE(out.error().Text().find(text), std::string::npos) << out.error().Text();
  }
  // A variable the call sets is quoted by its value.
  auto out = search({{"filter", "price < max"}, {"max", "lots"}});
  ASSERT_EQ(code(out), kInvalidArgumentCode);
  EXPECT_NE(out.error().Text().find("filter value \"lots\""), std::string::npos) << out.error().Text();
}

// A filter of a thousand "contains" tests over long texts: a minute of
// work for the store, far longer than any deadline or grace period below.
void storeLongTexts(const client::Client& c) {
  ASSERT_TRUE(c.Schema().CreateField({}, field("n", "STRING")).ok());
  ASSERT_TRUE(createPipeline(c, pl::RECORD_PIPELINE, "long").ok());
  std::string text;
  for (int i = 0; text.size() < 16000; ++i) absl::StrAppend(&text, "word", i, " ");
  for (int i = 0; i < 4000; ++i) {
    auto out = c.Pipeline("long", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text(absl::StrCat("L", i))),
                                                     rec({{"n", text}}));
    ASSERT_TRUE(out.ok()) << out.error().Text();
  }
}
std::string slowFilter() {
  std::string f;
  for (int g = 0; g < 22; ++g) {
    absl::StrAppend(&f, g ? " OR (" : "(");
    for (int i = 0; i < 50; ++i) absl::StrAppend(&f, i ? " OR " : "", "n ~ 'zq'");
    f += ")";
  }
  return f;
}

// CPU time the process has used, user and system.
std::chrono::duration<double> cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) rest >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return std::chrono::duration<double>((utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

TEST_F(SearchBoundsTest, ASearchEndsWithItsCallersDeadline) {
  storeLongTexts(*c_);
  auto out = search({{"filter", slowFilter()}}, 1);
  ASSERT_EQ(code(out), kDeadlineExceededCode) << (out.ok() ? "answered" : out.error().Text());
  // The server stops working on it: no core goes on searching for nobody.
  auto before = cpuTime(server_->pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT((cpuTime(server_->pid()) - before).count(), 0.5);
  // The store is one connection in memory: a call after the abandoned
  // search is answered only once the search has really stopped.
  auto next = c_->GetRecord(client::CallContext().WithDeadline(absl::Now() + absl::Seconds(10)),
                            client::NewKey("sku", LocalValue::Text("chair")));
  EXPECT_TRUE(next.ok()) << next.error().Text();
}

// A search that would never end (held by the server's test hook until its
// call is stopped): its deadline ends it with DeadlineExceeded from the
// server, and a shutdown cancels it once the grace period is over.
TEST(SearchStopTest, AnEndlessSearchEndsWithItsDeadlineAndWithTheServer) {
  setenv("OSTREL_LOCAL_SEARCH_HOLD", "1", 1);
  auto server = ServerProcess::Start({"-key", kKeyArg});
  unsetenv("OSTREL_LOCAL_SEARCH_HOLD");
  ASSERT_NE(server, nullptr);
  auto c = testing::Connect(server->address(), "faults", "endless");
  ASSERT_TRUE(c->Schema().CreateField({}, field("price", "DOUBLE")).ok());
  ASSERT_TRUE(createPipeline(*c, pl::QUERY_PIPELINE, "search", searchSteps).ok());
  auto search = [&](int seconds) {
    return c->Pipeline("search", "").Search(client::CallContext().WithDeadline(absl::Now() + absl::Seconds(seconds)),
                                            {{"q", "oak"}, {"filter", "price > 1"}}, {});
  };
  auto out = search(1);
  ASSERT_EQ(code(out), kDeadlineExceededCode) << (out.ok() ? "answered" : out.error().Text());
  // The next call needs the in-memory store's one connection.
  auto made = c->Schema().CreateField(client::CallContext().WithDeadline(absl::Now() + absl::Seconds(5)),
                                      field("title", "STRING"));
  EXPECT_TRUE(made.ok()) << made.error().Text();

  std::thread caller([&] {
    // Cancelled by the server, which the caller sees as gRPC's own
    // cancellation of the calls of a server going away.
    auto held = search(120);
    ASSERT_FALSE(held.ok());
    EXPECT_TRUE(code(held) == kCancelledCode || code(held) == kUnavailableCode) << held.error().Text();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the search is under way
  auto start = std::chrono::steady_clock::now();
  int status = server->Stop(SIGTERM);
  auto took = std::chrono::steady_clock::now() - start;
  caller.join();
  EXPECT_EQ(status, 0) << server->Stderr();
  // The grace period is 10 seconds, after which the search is cancelled.
  EXPECT_GE(took, std::chrono::seconds(9));
  EXPECT_LT(took, std::chrono::seconds(14)) << server->Stderr();
  EXPECT_NE(server->Stderr().find("terminated: finishing calls under way"), std::string::npos);
}

// The store ran out of memory for a while: the calls that met it failed,
// and every call after it works again. The failures are swept over the
// allocations of a stretch of calls, so that they meet every step of a
// read and of a write (its statements, its rollback) at least once.
TEST(ServiceRecoveryTest, CallsAfterTheStoreRanOutOfMemorySucceed) {
  const char* sweep = getenv("FAULTS_SWEEP");  // "FIRST:LAST:STEP:COUNT", for a longer run by hand
  int64_t first = 150, last = 900, step = 25, count = 4;
  if (sweep) sscanf(sweep, "%ld:%ld:%ld:%ld", &first, &last, &step, &count);
  int windows_met = 0;
  for (int64_t after = first; after <= last; after += step) {
    SCOPED_TRACE(absl::StrCat("allocations ", after, " to ", after + count - 1, " fail"));
    setenv("OSTREL_LOCAL_SQLITE_FAULTS", absl::StrCat(after, ":", count).c_str(), 1);
    auto server = ServerProcess::Start({"-key", kKeyArg});
    unsetenv("OSTREL_LOCAL_SQLITE_FAULTS");
    ASSERT_NE(server, nullptr);
    auto c = testing::Connect(server->address(), "faults", "memory");
    // Three kinds of call: a search in a read transaction, a key listing
    // and a schema change in write transactions.
    auto call = [&](int i) -> Status {
      switch (i % 3) {
        case 0: {
          auto out = c->Pipeline("search", "").Search({}, {{"q", "oak"}, {"filter", "price > 1"}}, {});
          if (out.ok() || out.error().Text().find("not found") != std::string::npos) return Ok();
          return out.error();
        }
        case 1: {
          auto page = c->ListKeys({}, "_id", 10, {});
          return page.ok() ? Ok() : page.error();
        }
        default: {
          auto f = c->Schema().CreateField({}, field(absl::StrCat("f", i), "STRING"));
          return f.ok() || code(f) == kAlreadyExistsCode ? Ok() : f.error();
        }
      }
    };
    bool met = false;
    // What the search needs, tried again until it is there: the failures
    // may meet these calls too.
    for (int i = 0; i < 20; ++i) {
      auto price = c->Schema().CreateField({}, field("price", "DOUBLE"));
      if (!price.ok() && code(price) != kAlreadyExistsCode) {
        met = true;
        continue;
      }
      grpc::Status made = createPipeline(*c, pl::QUERY_PIPELINE, "search", searchSteps);
      if (made.ok() || made.error_code() == grpc::StatusCode::ALREADY_EXISTS) break;
      met = true;
    }
    // Calls go on until six in a row have worked after the last failure:
    // a store that stays broken never gets there.
    int last_failure = -1, i = 0;
    for (; i < 200 && (i < 30 || i - last_failure <= 6); ++i) {
      Status st = call(i);
      if (!st.ok()) {
        met = true;
        last_failure = i;
        EXPECT_NE(st.error().Text().find("out of memory"), std::string::npos) << st.error().Text();
      }
    }
    EXPECT_LT(i, 200) << "calls still fail after the injected failures; the last: " << last_failure;
    windows_met += met;
  }
  EXPECT_GT(windows_met, 0) << "no call met the injected failures";
}

// Memory ran out inside the engine's own work in the middle of a search:
// that search fails, its read is ended, and the store serves every call
// after it.
TEST(ServiceRecoveryTest, ASearchThatRanOutOfMemoryLeavesTheStoreUsable) {
  for (const char* at : {"1", "2", "3"}) {
    SCOPED_TRACE(absl::StrCat("step check ", at, " fails"));
    setenv("OSTREL_LOCAL_SEARCH_FAULT", at, 1);
    auto server = ServerProcess::Start({"-key", kKeyArg});
    unsetenv("OSTREL_LOCAL_SEARCH_FAULT");
    ASSERT_NE(server, nullptr);
    auto c = testing::Connect(server->address(), "faults", "engine");
    ASSERT_TRUE(c->Schema().CreateField({}, field("price", "DOUBLE")).ok());
    ASSERT_TRUE(createPipeline(*c, pl::QUERY_PIPELINE, "search", searchSteps).ok());
    auto search = [&] { return c->Pipeline("search", "").Search({}, {{"q", "oak"}, {"filter", "price > 1"}}, {}); };
    auto failed = search();
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().Text().find("out of memory"), std::string::npos) << failed.error().Text();
    for (int i = 0; i < 3; ++i) {
      auto again = search();
      EXPECT_TRUE(again.ok()) << again.error().Text();
      auto keys = c->ListKeys({}, "_id", 10, {});
      EXPECT_TRUE(keys.ok()) << keys.error().Text();
      auto made = c->Schema().CreateField({}, field(absl::StrCat("f", i), "STRING"));
      EXPECT_TRUE(made.ok()) << made.error().Text();
    }
  }
}

class ModeMutation : public client::Mutation {
 public:
  Status Proto(::ostrel::engine::v2::MutateFieldRequest_Mutation* out) const override {
    out->set_mode(::ostrel::engine::v2::Field::UNIQUE);
    return Ok();
  }
};

// Only UNIQUE fields are looked up by key, so only they keep key rows: a
// field that becomes UNIQUE afterwards, by a change of mode or by being
// created over values records already hold, gets them for every record.
TEST_F(ServiceFaultsTest, AFieldMadeUniqueLaterFindsEveryRecord) {
  start();
  ASSERT_TRUE(c_->Schema().CreateField({}, field("sku", "STRING", schemafield::Mode::kUnique)).ok());
  ASSERT_TRUE(c_->Schema().CreateField({}, field("code", "STRING")).ok());
  ASSERT_TRUE(createPipeline(*c_, pl::RECORD_PIPELINE, "rec").ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(records()
                    .ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text(absl::StrCat("s", i))),
                                   rec({{"code", absl::StrCat("c", i)}, {"ean", absl::StrCat("e", i)}}))
                    .ok());
  }
  EXPECT_EQ(code(c_->GetRecord({}, client::NewKey("code", LocalValue::Text("c1")))), kInvalidArgumentCode);
  ASSERT_TRUE(c_->Schema().MutateField({}, "code", ModeMutation()).ok());
  ASSERT_TRUE(c_->Schema().CreateField({}, field("ean", "STRING", schemafield::Mode::kUnique)).ok());
  for (const char* f : {"code", "ean"}) {
    SCOPED_TRACE(f);
    auto got = c_->GetRecord({}, client::NewKey(f, LocalValue::Text(std::string(1, f[0]) + "1")));
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->at("sku").text(), "s1");
    auto page = c_->ListKeys({}, f, 10, {});
    ASSERT_TRUE(page.ok()) << page.error().Text();
    EXPECT_EQ(page->keys.size(), 3u);
  }
  // And the new key field is a constraint from then on.
  auto taken = records().ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text("s9")), rec({{"ean", "e2"}}));
  EXPECT_EQ(code(taken), kAlreadyExistsCode);
}

// The record pipeline `schema generate-pipelines` writes for a catalogue
// of sku, title, brand and price: searchable title and brand, spelling and
// completion trained.
void createStandardPipelines(const client::Client& c) {
  const std::vector<schemafield::Field> schema = {field("sku", "STRING", schemafield::Mode::kUnique),
                                                  field("title", "STRING"), field("brand", "STRING"),
                                                  field("price", "DOUBLE")};
  for (const auto& f : schema) ASSERT_TRUE(c.Schema().CreateField({}, f).ok()) << f.name;
  pipelinedoc::StandardRecord record{schema, {"title", "brand"}, {"title"}, true, "en"};
  pl::CreatePipelineRequest req;
  *req.mutable_pipeline() = pipelinedoc::ToV2(record.Pipeline());
  req.mutable_pipeline()->mutable_pipeline()->set_type(pl::RECORD_PIPELINE);
  req.mutable_pipeline()->mutable_pipeline()->mutable_identifier()->set_name("rec");
  req.mutable_pipeline()->mutable_pipeline()->mutable_identifier()->set_version("v1");
  pl::CreatePipelineResponse resp;
  grpc::ClientContext call;
  ASSERT_TRUE(c.NewContext({}).ApplyTo(&call).ok());
  grpc::Status made = pl::PipelineAdmin::NewStub(c.ClientConn())->CreatePipeline(&call, req, &resp);
  ASSERT_TRUE(made.ok()) << made.error_message();
  ASSERT_TRUE(createPipeline(c, pl::QUERY_PIPELINE, "search", [](pl::Pipeline* p) {
                auto* spelling = addStep(p, pl::PRE_STEP, "index-spelling");
                bind(spelling, "text", "q");
                constant(spelling, "model", "default");
                auto* complete = addStep(p, pl::PRE_STEP, "autocomplete");
                bind(complete, "text", "prefix");
                bind(complete, "suggestions", "q.suggestions");
                constant(complete, "model", "default");
                textBoosts(p, {"title", "brand"});
              }).ok());
}

client::Record product(int w, int i) {
  static const char* kWords[] = {"oak", "chair", "lamp", "brass", "kettle", "steel", "wool", "rug"};
  return rec({{"title", absl::StrCat(kWords[(w + i) % 8], " ", kWords[(w * 3 + i) % 8], " model ", w, "x", i)},
              {"brand", w % 2 ? "Northwind" : "Contoso"},
              {"price", absl::StrCat(10 + i % 90, ".50")}});
}

// kill -9 (or a SIGTERM, which ends the calls under way) in the middle of
// a 16-worker import: every acknowledged record is there after a restart,
// and at most the calls then in flight more.
class StopDuringImport : public ::testing::TestWithParam<int> {};

TEST_P(StopDuringImport, LosesNoAcknowledgedRecord) {
  const int signal = GetParam();
  testing::TempDir tmp;
  const std::string data = tmp.path() + "/data";
  auto server = ServerProcess::Start({"-data", data, "-key", kKeyArg});
  ASSERT_NE(server, nullptr);
  createStandardPipelines(*testing::Connect(server->address(), "faults", "durable"));
  constexpr int kWorkers = 16;
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  std::vector<std::vector<std::string>> acked(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      auto c = testing::Connect(server->address(), "faults", "durable");
      for (int i = 0; !stop; ++i) {
        const std::string sku = absl::StrCat(w, "-", i);
        auto out = c->Pipeline("rec", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text(sku)), product(w, i));
        if (!out.ok()) break;
        acked[w].push_back(sku);
        ++acknowledged;
      }
    });
  }
  while (acknowledged < 600) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(server->Stop(signal), signal == SIGKILL ? 128 + SIGKILL : 0);
  stop = true;
  for (auto& t : workers) t.join();

  auto again = ServerProcess::Start({"-data", data, "-key", kKeyArg});
  ASSERT_NE(again, nullptr);
  auto c = testing::Connect(again->address(), "faults", "durable");
  int64_t stored = 0;
  for (auto it = c->Keys({}, "sku");;) {
    auto k = it.Next();
    if (!k.ok()) break;
    ++stored;
  }
  EXPECT_GE(stored, acknowledged.load());
  EXPECT_LE(stored, acknowledged.load() + kWorkers);  // each worker had at most one call in flight
  for (const auto& skus : acked) {
    for (const std::string& sku : skus) {
      ASSERT_TRUE(c->GetRecord({}, client::NewKey("sku", LocalValue::Text(sku))).ok()) << "acknowledged " << sku << " lost";
    }
  }
  EXPECT_EQ(again->Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(ServiceDurabilityTest, StopDuringImport, ::testing::Values(SIGKILL, SIGTERM));

// What searches learned from the records (text, spelling, completion) is
// the same after a restart of a -data service.
TEST(ServiceDurabilityTest, SearchesAnswerAlikeAfterARestart) {
  testing::TempDir tmp;
  const std::string data = tmp.path() + "/data";
  const std::vector<client::StringMap> searches = {
      {{"q", "oak chair"}}, {{"q", "brass lamp"}}, {{"q", "kettel"}}, {{"q", "northwind wool"}},
      {{"q", "rug"}, {"prefix", "oak"}}, {{"q", "steal"}, {"prefix", "brass k"}}};
  auto answers = [&](const client::Client& c) {
    std::vector<std::string> out;
    for (const auto& values : searches) {
      auto r = c.Pipeline("search", "").Search({}, values, {});
      EXPECT_TRUE(r.ok()) << r.error().Text();
      if (!r.ok()) continue;
      std::string line = absl::StrCat(r->results.total_results, " used=", r->outputs["q.used"],
                                      " suggestions=", r->outputs["q.suggestions"], ":");
      for (const auto& hit : r->results.results) absl::StrAppend(&line, " ", hit.values.at("sku").text(), "/", hit.score);
      out.push_back(line);
    }
    return out;
  };
  std::vector<std::string> before;
  {
    auto server = ServerProcess::Start({"-data", data, "-key", kKeyArg});
    ASSERT_NE(server, nullptr);
    auto c = testing::Connect(server->address(), "faults", "restart");
    createStandardPipelines(*c);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(c->Pipeline("rec", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text(absl::StrCat("p", i))),
                                                       product(i % 7, i)).ok());
    }
    before = answers(*c);
    EXPECT_EQ(server->Stop(SIGTERM), 0);
  }
  auto server = ServerProcess::Start({"-data", data, "-key", kKeyArg});
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(answers(*testing::Connect(server->address(), "faults", "restart")), before);
}

// A database of an earlier layout (the vocabulary in a table with a row id
// and a second index, full-text tables with a copy of their texts) is moved
// to the current one when opened, and keeps every entry.
TEST(ServiceDurabilityTest, ADatabaseOfThePreviousLayoutKeepsItsVocabulary) {
  testing::TempDir tmp;
  const std::string data = tmp.path() + "/data";
  const client::StringMap complete = {{"q", "rug"}, {"prefix", "oak"}};
  std::string suggestions;
  {
    auto server = ServerProcess::Start({"-data", data, "-key", kKeyArg});
    ASSERT_NE(server, nullptr);
    auto c = testing::Connect(server->address(), "faults", "layout");
    createStandardPipelines(*c);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(c->Pipeline("rec", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text(absl::StrCat("p", i))),
                                                       product(i % 5, i)).ok());
    }
    auto r = c->Pipeline("search", "").Search({}, complete, {});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    suggestions = r->outputs["q.suggestions"];
    ASSERT_NE(suggestions, "");
    EXPECT_EQ(server->Stop(SIGTERM), 0);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data + "/ostrel.db").c_str(), &db), SQLITE_OK);
  auto exec = [&](const char* sql) { EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; };
  exec("BEGIN; CREATE TABLE v2(coll INTEGER NOT NULL, kind TEXT NOT NULL, model TEXT NOT NULL, label TEXT NOT NULL, "
       "entry TEXT NOT NULL, count INTEGER NOT NULL, PRIMARY KEY(coll, kind, model, label, entry)); "
       "INSERT INTO v2 SELECT coll, kind, model, label, entry, count FROM vocabulary; DROP TABLE vocabulary; "
       "ALTER TABLE v2 RENAME TO vocabulary; "
       "CREATE INDEX vocabulary_entries ON vocabulary(coll, kind, model, entry); PRAGMA user_version = 2; COMMIT;");
  sqlite3_close(db);

  auto server = ServerProcess::Start({"-data", data, "-key", kKeyArg});
  ASSERT_NE(server, nullptr);
  auto c = testing::Connect(server->address(), "faults", "layout");
  auto r = c->Pipeline("search", "").Search({}, complete, {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->outputs["q.suggestions"], suggestions);
  ASSERT_TRUE(c->Pipeline("rec", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text("more")), product(1, 99)).ok());
  ASSERT_TRUE(c->Pipeline("rec", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text("p3")), product(1, 99)).ok());
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  ASSERT_EQ(sqlite3_open((data + "/ostrel.db").c_str(), &db), SQLITE_OK);
  auto scalar = [&](const char* sql) { return testing::FirstValue(db, sql); };
  EXPECT_EQ(scalar("PRAGMA user_version"), "6");
  // The full-text table keeps no second copy of the texts, and a replaced
  // record leaves none of its old words behind.
  EXPECT_NE(scalar("SELECT sql FROM sqlite_master WHERE name = 'fts_1'").find("content = ''"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM fts_1 WHERE fts_1 MATCH '\"model 3x3\"'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM fts_1 WHERE fts_1 MATCH '\"model 1x99\"'"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM fts_1 WHERE fts_1 MATCH 'model'"), "41");
  EXPECT_NE(scalar("SELECT sql FROM sqlite_master WHERE name = 'vocabulary'").find("WITHOUT ROWID"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'vocabulary_entries'"), "0");
  sqlite3_close(db);
}

// Key rows of layout 4 were found by another hash of their value: opened
// by this server they are made again, so that every record is still found
// by its keys (replaced in place, never stored twice, UNIQUE still held).
// Its settings, kept with a row id, move to a table without one.
TEST(ServiceDurabilityTest, ADatabaseOfLayout4IsConverted) {
  testing::TempDir tmp;
  const std::string data = tmp.path() + "/data";
  constexpr int kRecords = 30;
  {
    auto server = ServerProcess::Start({"-data", data, "-key", kKeyArg});
    ASSERT_NE(server, nullptr);
    auto c = testing::Connect(server->address(), "faults", "layout");
    createStandardPipelines(*c);
    for (int i = 0; i < kRecords; ++i) {
      ASSERT_TRUE(
          c->Pipeline("rec", "")
              .ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text(absl::StrCat("p", i))), product(i % 5, i))
              .ok());
    }
    EXPECT_EQ(server->Stop(SIGTERM), 0);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data + "/ostrel.db").c_str(), &db), SQLITE_OK);
  const std::string generation = testing::FirstValue(db, "SELECT value FROM settings WHERE name = 'search_generation'");
  ASSERT_NE(generation, "");
  ASSERT_EQ(sqlite3_exec(db,
                         "BEGIN; UPDATE record_values SET hash = -hash - 1; "
                         "CREATE TABLE s4(name TEXT PRIMARY KEY, value BLOB NOT NULL); "
                         "INSERT INTO s4 SELECT name, value FROM settings; DROP TABLE settings; "
                         "ALTER TABLE s4 RENAME TO settings; PRAGMA user_version = 4; COMMIT",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto server = ServerProcess::Start({"-data", data, "-key", kKeyArg});
  ASSERT_NE(server, nullptr);
  auto c = testing::Connect(server->address(), "faults", "layout");
  ASSERT_TRUE(
      c->Pipeline("rec", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text("p3")), product(1, 99)).ok());
  auto taken = c->Pipeline("rec", "").CreateRecord({}, {}, rec({{"sku", "p4"}, {"title", "taken"}}));
  EXPECT_FALSE(taken.ok());
  EXPECT_EQ(server->Stop(SIGTERM), 0);
  ASSERT_EQ(sqlite3_open((data + "/ostrel.db").c_str(), &db), SQLITE_OK);
  auto scalar = [&](const char* sql) { return testing::FirstValue(db, sql); };
  EXPECT_EQ(scalar("PRAGMA user_version"), "6");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM records"), std::to_string(kRecords));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM record_values WHERE field = 'sku'"), std::to_string(kRecords));
  EXPECT_NE(scalar("SELECT sql FROM sqlite_master WHERE name = 'settings'").find("WITHOUT ROWID"), std::string::npos);
  // One more commit of a call since: the replacement.
  EXPECT_EQ(scalar("SELECT value FROM settings WHERE name = 'search_generation'"),
            std::to_string(std::stoll(generation) + 1));
  sqlite3_close(db);
}

// Calls that arrive together share a transaction; a refused record among
// them fails alone. The others are stored and answered OK, and nothing of
// the refused one survives: no record, no vocabulary entry.
TEST_F(ServiceFaultsTest, ARefusedRecordInABusyGroupFailsAlone) {
  start();
  ASSERT_TRUE(c_->Schema().CreateField({}, field("sku", "STRING", schemafield::Mode::kUnique)).ok());
  ASSERT_TRUE(c_->Schema().CreateField({}, field("price", "DOUBLE")).ok());
  ASSERT_TRUE(createPipeline(*c_, pl::RECORD_PIPELINE, "rec", [](pl::Pipeline* p) {
                constant(addStep(p, pl::PRE_STEP, "create-indexes"), "fields", "title");
                auto* spelling = addStep(p, pl::POST_STEP, "train-spelling");
                constant(spelling, "model", "default");
                constant(spelling, "fields", "title:title");
                auto* completion = addStep(p, pl::POST_STEP, "train-autocomplete-v2");
                constant(completion, "model", "default");
                constant(completion, "fields", "title:title");
              }).ok());
  ASSERT_TRUE(createPipeline(*c_, pl::QUERY_PIPELINE, "complete", [](pl::Pipeline* p) {
                auto* s = addStep(p, pl::PRE_STEP, "autocomplete");
                bind(s, "text", "q");
                bind(s, "suggestions", "q.suggestions");
                constant(s, "model", "default");
                addStep(p, pl::PRE_STEP, "skip-search");
              }).ok());
  constexpr int kWriters = 16, kEach = 40;
  std::atomic<int> stored{0}, refused{0}, wrong{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto c = testing::Connect(server_->address(), "faults", "things");
      for (int i = 0; i < kEach; ++i) {
        // Every seventh record has a price the schema refuses, and words of
        // its own in the trained title.
        const bool bad = (w * kEach + i) % 7 == 3;
        client::Record r = rec({{"title", bad ? absl::StrCat("zzrefused ", w, " ", i) : absl::StrCat("kept ", w, " ", i)},
                                {"price", bad ? "cheap" : "10"}});
        auto out = c->Pipeline("rec", "").ReplaceRecord({}, {}, client::NewKey("sku", LocalValue::Text(absl::StrCat(w, "-", i))), r);
        if (out.ok() != !bad || (!out.ok() && code(out) != kInvalidArgumentCode)) ++wrong;
        (out.ok() ? stored : refused)++;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_EQ(count(), stored.load());
  auto complete = [&](const std::string& q) {
    auto out = c_->Pipeline("complete", "").Search({}, {{"q", q}}, {});
    EXPECT_TRUE(out.ok()) << out.error().Text();
    return out.ok() ? out->outputs["q.suggestions"] : std::string("?");
  };
  EXPECT_NE(complete("kept"), "");
  EXPECT_EQ(complete("zzrefused"), "");
}

}  // namespace
}  // namespace ostcli::server
