// The client against an in-process gRPC server over TLS on loopback, with a
// CA made for the test and trusted through GRPC_DEFAULT_SSL_ROOTS_FILE_PATH,
// as a user trusts a private CA. The server records every call's metadata
// and request, and answers from per-method scripts.

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/client.h"
#include "client/dial.h"
#include "client/field.h"
#include "client/interaction.h"
#include "client/pipeline.h"
#include "client/pipeline_admin.h"
#include "client/query_builder.h"
#include "client/settings.h"
#include "client/status.h"
#include "grpcpp/server.h"
#include "grpcpp/server_builder.h"
#include "grpcpp/security/server_credentials.h"
#include "ostrel/engine/v2/record.grpc.pb.h"
#include "ostrel/engine/v2/schema.grpc.pb.h"
#include "ostrel/int/engine/query/v2/query.grpc.pb.h"
#include "ostrel/int/engine/record/v2/record.grpc.pb.h"
#include "ostrel/int/pipeline/v2/experiment.grpc.pb.h"
#include "ostrel/interaction/v2/interaction.grpc.pb.h"
#include "ostrel/pipeline/v2/admin.grpc.pb.h"
#include "ostrel/pipeline/v2/documentation.grpc.pb.h"
#include "ostrel/pipeline/v2/query.grpc.pb.h"
#include "ostrel/pipeline/v2/record.grpc.pb.h"
#include "server/tls_material.h"

namespace ostcli::client {
namespace {

namespace enginepb = ::ostrel::engine::v2;
namespace pipelinepb = ::ostrel::pipeline::v2;
namespace scorepb = ::ostrel::int_::engine::record::v2;
namespace interactionpb = ::ostrel::interaction::v2;
namespace experimentpb = ::ostrel::int_::pipeline::v2;
using google::protobuf::Message;

// Checks both directions of the client's traffic: what it puts on the wire, and how it turns
// answers and failures into its own results. The service classes hold no logic; macros pass each
// overridden RPC to one Recorder, which stores a copy of the call and then runs the script queued
// under that method name. A test queues its scripts, calls the client, and reads the recording
// back. The TLS server is started once and shared, so the fixture clears the Recorder before each
// test. Tests that need another certificate, or no server, set up their own.
struct Call {
  std::string method;
  std::multimap<std::string, std::string> metadata;
  // Shared, so copies of a Call point at the same message. A reference from Req() on a temporary
  // Call therefore stays valid while the Recorder still holds the original, that is, until Reset.
  std::shared_ptr<Message> request;

  // Returns the values sent under key, or an empty vector if there are none. Comparing the result
  // with a one-element vector thus also proves that the header was not sent twice.
  std::vector<std::string> Values(const std::string& key) const {
    std::vector<std::string> out;
    auto [b, e] = metadata.equal_range(key);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
  }
  template <class T>
  const T& Req() const {
    // The cast to a reference throws std::bad_cast if the recorded request has another type, so a
    // test that names the wrong message fails at once rather than reading wrong fields.
    return dynamic_cast<const T&>(*request);
  }
};

// Records calls; answers each method from a queue of scripted handlers
// (the last one repeats), or with an empty response.
class Recorder {
 public:
  using Handler = std::function<grpc::Status(const Message& req, Message* resp)>;

  // Stores the call before running its script, so calls answered with an error are recorded too.
  // The generated services call this from gRPC's server threads while the test thread queues
  // scripts and reads recordings, hence the lock.
  grpc::Status Handle(const std::string& method, grpc::ServerContext* ctx, const Message& req,
                      Message* resp) {
    Call call;
    call.method = method;
    // The metadata views point into the server context, which ends with the call, so names and
    // values are copied into strings. The views carry their own length and need not end in a zero
    // byte.
    for (const auto& [k, v] : ctx->client_metadata()) {
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    // New() makes an empty message of the request's real type, which is how one function can copy
    // the requests of every service and still let Req() cast them back.
    call.request.reset(req.New());
    call.request->CopyFrom(req);
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(std::move(call));
      auto it = handlers_.find(method);
      if (it != handlers_.end() && !it->second.empty()) {
        h = it->second.front();
        // The last script stays in the queue and answers all further calls. With A and B queued,
        // the answers run A, B, B and so on. Scripts queued later go behind the one left over, so
        // a test that wants a fresh answer for the same method must call Reset first.
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    // Runs outside the lock on a copy of the script, so a script may itself use the Recorder
    // without a deadlock. With no script the response stays empty and the status is OK.
    return h ? h(req, resp) : grpc::Status::OK;
  }

  // Scripts are found by the name the service macro passes in, not by the full gRPC path. A
  // misspelt name is not reported: the script is just not used, and the call gets the empty
  // answer.
  void On(const std::string& method, Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handlers_[method].push_back(std::move(h));
  }
  // Answers method with resp each time.
  template <class Resp>
  void Reply(const std::string& method, const Resp& resp) {
    // The response is captured by value, so the caller may go on changing its message and queue it
    // again; the tests below do that to build a second answer from the first.
    On(method, [resp](const Message&, Message* out) {
      out->CopyFrom(resp);
      return grpc::Status::OK;
    });
  }

  // Returns a copy taken under the lock. References to the Call objects themselves die with that
  // copy unless the caller keeps it in a variable.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Drops scripts as well as recordings, so answers must be queued after this call, not before.
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
    handlers_.clear();
  }

 private:
  // Guards both containers below.
  std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<Handler>> handlers_;
};

// Defines the override for one unary RPC and records it under its own method name. The class that
// uses it must have a member called rec_.
#define RECORDED(Method, Req, Resp)                                                     \
  grpc::Status Method(grpc::ServerContext* ctx, const Req* req, Resp* resp) override {  \
    return rec_->Handle(#Method, ctx, *req, resp);                                      \
  }
// Takes the recorded name separately. Three services here have a method called Search; under one
// name their scripts and recordings would mix, and a script could then copy a response of the
// wrong type.
#define RECORDED_AS(Name, Method, Req, Resp)                                            \
  grpc::Status Method(grpc::ServerContext* ctx, const Req* req, Resp* resp) override {  \
    return rec_->Handle(Name, ctx, *req, resp);                                         \
  }

// Overrides just the RPCs these tests use; the generated base class answers the rest with
// UNIMPLEMENTED. The Recorder is borrowed and must outlive the service, which holds for the other
// service classes as well.
class EngineStore final : public enginepb::Store::Service {
 public:
  explicit EngineStore(Recorder* rec) : rec_(rec) {}
  RECORDED(GetRecord, enginepb::GetRecordRequest, enginepb::GetRecordResponse)
  RECORDED(DeleteRecord, enginepb::DeleteRecordRequest, enginepb::DeleteRecordResponse)
  RECORDED(MutateRecord, enginepb::MutateRecordRequest, enginepb::MutateRecordResponse)
  RECORDED(ListKeys, enginepb::ListKeysRequest, enginepb::ListKeysResponse)

 private:
  Recorder* rec_;
};

class EngineSchema final : public enginepb::Schema::Service {
 public:
  explicit EngineSchema(Recorder* rec) : rec_(rec) {}
  RECORDED(ListFields, enginepb::ListFieldsRequest, enginepb::ListFieldsResponse)
  RECORDED(CreateField, enginepb::CreateFieldRequest, enginepb::CreateFieldResponse)
  RECORDED(MutateField, enginepb::MutateFieldRequest, enginepb::MutateFieldResponse)

 private:
  Recorder* rec_;
};

class PipelineQuery final : public pipelinepb::Query::Service {
 public:
  explicit PipelineQuery(Recorder* rec) : rec_(rec) {}
  RECORDED(Search, pipelinepb::SearchRequest, pipelinepb::SearchResponse)
  RECORDED(Evaluate, pipelinepb::EvaluateRequest, pipelinepb::EvaluateResponse)

 private:
  Recorder* rec_;
};

class PipelineStore final : public pipelinepb::Store::Service {
 public:
  explicit PipelineStore(Recorder* rec) : rec_(rec) {}
  RECORDED(CreateRecord, pipelinepb::CreateRecordRequest, pipelinepb::CreateRecordResponse)
  RECORDED(ReplaceRecord, pipelinepb::ReplaceRecordRequest, pipelinepb::ReplaceRecordResponse)

 private:
  Recorder* rec_;
};

class EngineQuery final : public querypb::Query::Service {
 public:
  explicit EngineQuery(Recorder* rec) : rec_(rec) {}
  // Recorded as EngineSearch, because plain Search belongs to PipelineQuery. Scripts for this RPC
  // must use the longer name.
  RECORDED_AS("EngineSearch", Search, querypb::SearchRequest, querypb::SearchResponse)
  RECORDED(Analyse, querypb::AnalyseRequest, querypb::AnalyseResponse)

 private:
  Recorder* rec_;
};

class EngineScore final : public scorepb::Score::Service {
 public:
  explicit EngineScore(Recorder* rec) : rec_(rec) {}
  RECORDED(SetScores, scorepb::SetScoresRequest, scorepb::SetScoresResponse)
  RECORDED(IncrementScores, scorepb::IncrementScoresRequest, scorepb::IncrementScoresResponse)

 private:
  Recorder* rec_;
};

class InteractionService final : public interactionpb::Interaction::Service {
 public:
  explicit InteractionService(Recorder* rec) : rec_(rec) {}
  RECORDED(ConsumeToken, interactionpb::ConsumeTokenRequest, interactionpb::ConsumeTokenResponse)

 private:
  Recorder* rec_;
};

class PipelineAdminService final : public pipelinepb::PipelineAdmin::Service {
 public:
  explicit PipelineAdminService(Recorder* rec) : rec_(rec) {}
  RECORDED(CreatePipeline, pipelinepb::CreatePipelineRequest, pipelinepb::CreatePipelineResponse)
  RECORDED(ListPipelines, pipelinepb::ListPipelinesRequest, pipelinepb::ListPipelinesResponse)
  RECORDED(GetPipeline, pipelinepb::GetPipelineRequest, pipelinepb::GetPipelineResponse)
  RECORDED(SetDefaultPipeline, pipelinepb::SetDefaultPipelineRequest, pipelinepb::SetDefaultPipelineResponse)
  RECORDED(GetDefaultPipeline, pipelinepb::GetDefaultPipelineRequest, pipelinepb::GetDefaultPipelineResponse)
  RECORDED(DeletePipeline, pipelinepb::DeletePipelineRequest, pipelinepb::DeletePipelineResponse)

 private:
  Recorder* rec_;
};

class DocumentationService final : public pipelinepb::Documentation::Service {
 public:
  explicit DocumentationService(Recorder* rec) : rec_(rec) {}
  RECORDED(GetPipelineDocumentation, pipelinepb::GetPipelineDocumentationRequest,
           pipelinepb::GetPipelineDocumentationResponse)
  RECORDED(ListStepTemplates, pipelinepb::ListStepTemplatesRequest, pipelinepb::ListStepTemplatesResponse)
  RECORDED(GetStepTemplateDocumentation, pipelinepb::GetStepTemplateDocumentationRequest,
           pipelinepb::GetStepTemplateDocumentationResponse)

 private:
  Recorder* rec_;
};

class ExperimentService final : public experimentpb::Experiment::Service {
 public:
  explicit ExperimentService(Recorder* rec) : rec_(rec) {}
  // Recorded as ExperimentSearch to keep it apart from the other two Search methods.
  RECORDED_AS("ExperimentSearch", Search, experimentpb::SearchRequest, experimentpb::SearchResponse)

 private:
  Recorder* rec_;
};

// One TLS server for the whole binary: gRPC reads its default roots once
// per process, so the CA file must be named before the first channel.
class TlsServer : public ::testing::Environment {
 public:
  // Null until SetUp has run, so it may be used inside tests but not in static initialisers.
  static TlsServer* Get() { return instance_; }
  Recorder& rec() { return rec_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // The order matters: the certificates are made first, the CA file is written and named in the
  // environment next, and the server starts last. No client is made until googletest has finished
  // this step and begins the tests.
  void SetUp() override {
    instance_ = this;
    Result<server::TlsMaterial> m = server::GenerateTlsMaterial(server::DefaultServerNames());
    ASSERT_TRUE(m.ok()) << m.error().Text();
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    char dir_tmpl[] = "/tmp/ostcli-wire-XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    dir_ = dir_tmpl;
    ca_file_ = dir_ + "/ca.pem";
    FILE* f = fopen(ca_file_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(m->ca_pem.c_str(), f);
    fclose(f);
    // The final 1 overwrites a value already set in the environment, so the tests do not depend on
    // the shell they are started from.
    setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", ca_file_.c_str(), 1);

    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({m->server_key_pem, m->server_cert_pem});
    grpc::ServerBuilder b;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. gRPC writes the
    // chosen port into port_ during BuildAndStart, which is why it is checked only after that.
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &port_);
    for (grpc::Service* s : services_) b.RegisterService(s);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
  }

  // The server stops first. The file goes before the directory, since rmdir removes only empty
  // directories.
  void TearDown() override {
    server_->Shutdown();
    unlink(ca_file_.c_str());
    rmdir(dir_.c_str());
  }

 private:
  static TlsServer* instance_;
  // Declared before the services, which keep its address, so it is destroyed after them.
  Recorder rec_;
  EngineStore store_{&rec_};
  EngineSchema schema_{&rec_};
  PipelineQuery query_{&rec_};
  PipelineStore pstore_{&rec_};
  EngineQuery equery_{&rec_};
  EngineScore score_{&rec_};
  InteractionService interaction_{&rec_};
  PipelineAdminService admin_{&rec_};
  DocumentationService docs_{&rec_};
  ExperimentService experiment_{&rec_};
  std::vector<grpc::Service*> services_ = {&store_, &schema_, &query_,       &pstore_, &equery_,
                                           &score_, &interaction_, &admin_, &docs_,   &experiment_};
  // Declared after the services so that it is destroyed before them; the builder was given plain
  // pointers and the server does not own the services.
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::string dir_, ca_file_;
};
TlsServer* TlsServer::instance_ = nullptr;
// Registers the environment during static initialisation, before the tests run. Googletest takes
// ownership of the object and deletes it, so it must come from new and must not be deleted here.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new TlsServer);

class WireTest : public ::testing::Test {
 protected:
  // The Recorder lives as long as the process, so without this a test would see the calls and
  // left-over scripts of the one before it.
  void SetUp() override { rec().Reset(); }
  Recorder& rec() { return TlsServer::Get()->rec(); }

  // Makes a client for project proj and collection coll that dials the shared server. On failure
  // it records a test failure and returns null, so callers check the pointer with ASSERT_NE before
  // using it.
  std::unique_ptr<Client> NewClient(bool with_credentials = true) {
    std::vector<Opt> opts = {WithEndpoint(TlsServer::Get()->Endpoint())};
    if (with_credentials) opts.push_back(WithCredentials(KeyCredentials("ID", "SECRET")));
    Result<std::unique_ptr<Client>> c = Client::New("proj", "coll", std::move(opts));
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? std::move(c).value() : nullptr;
  }

  // One call of every kind the library makes. Returns the methods called,
  // in order.
  std::vector<std::string> CallEverything(const Client& c, const CallContext& ctx) {
    // The statements below fix the order that CredentialsAndScopeOnEveryCall compares against. A
    // call added here must also be added to that list and to the count of 15 in
    // NoCredentialsNoAuthorization.
    const Key key = NewKey("id", LocalValue::Text("k1"));
    std::vector<Status> results;
    results.push_back(c.GetRecord(ctx, key).ok() ? Ok() : Error::New("GetRecord"));
    results.push_back(c.MutateRecord(ctx, key, {SetField("a", LocalValue::Int(1))}));
    results.push_back(c.DeleteRecord(ctx, key));
    KeyIterator it = c.Keys(ctx, "id");
    Result<std::optional<Key>> k = it.Next();
    // The unscripted server sends a page with no keys and no token, so the first Next must report
    // the end of the listing. Any other result, a key included, counts as a failure.
    results.push_back(!k.ok() && k.error().Is(ErrDone()) ? Ok() : Error::New("Keys"));
    results.push_back(c.Schema().Fields(ctx).ok() ? Ok() : Error::New("Fields"));
    Field f;
    f.name = "n";
    f.type = "STRING";
    results.push_back(c.Schema().CreateField(ctx, f));
    Pipeline p = c.Pipeline("pl", "v1");
    results.push_back(p.Search(ctx, {{"q", "x"}}, Tracking{}).ok() ? Ok() : Error::New("Search"));
    results.push_back(p.Evaluate(ctx, key, {}).ok() ? Ok() : Error::New("Evaluate"));
    results.push_back(p.CreateRecord(ctx, {}, {}).ok() ? Ok() : Error::New("CreateRecord"));
    results.push_back(p.ReplaceRecord(ctx, {}, key, {}).ok() ? Ok() : Error::New("Replace"));
    results.push_back(c.InternalQuery().Search(ctx, Request{}).ok() ? Ok() : Error::New("ESearch"));
    results.push_back(c.InternalQuery().Analyse(ctx, key, Request{}).ok() ? Ok()
                                                                           : Error::New("Analyse"));
    results.push_back(c.SetScores(ctx, key, {"t"}, {1}, {0.5f}));
    results.push_back(c.IncrementScores(ctx, key, {"t"}, {1}, {0.5f}));
    results.push_back(c.Interaction().ConsumeToken(ctx, "tok", {}));
    // Checked after all calls have been made, so one failure does not hide the results of the
    // others.
    for (const Status& s : results) EXPECT_TRUE(s.ok()) << s.error().Text();
    std::vector<std::string> methods;
    // Read from the server's recording, not from what the test believes it called. Calls made
    // since the last Reset but before this function would be listed as well.
    for (const Call& call : rec().Calls()) methods.push_back(call.method);
    return methods;
  }
};

TEST_F(WireTest, CredentialsAndScopeOnEveryCall) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_NE(c, nullptr);
  std::vector<std::string> methods = CallEverything(*c, CallContext());
  // Comparing the whole list shows that each operation makes exactly one RPC, in this order, and
  // that no other RPC is sent alongside.
  EXPECT_EQ(methods, (std::vector<std::string>{
                         "GetRecord", "MutateRecord", "DeleteRecord", "ListKeys", "ListFields",
                         "CreateField", "Search", "Evaluate", "CreateRecord", "ReplaceRecord",
                         "EngineSearch", "Analyse", "SetScores", "IncrementScores",
                         "ConsumeToken"}));
  for (const Call& call : rec().Calls()) {
    SCOPED_TRACE(call.method);
    // The one header value holds the scheme, the key id and the secret, separated by spaces.
    EXPECT_EQ(call.Values("authorization"), std::vector<std::string>{"keysecret ID SECRET"});
    if (call.method == "ConsumeToken") {
      // Interactions are not scoped to a project and collection.
      EXPECT_TRUE(call.Values("project").empty());
      EXPECT_TRUE(call.Values("collection").empty());
    } else {
      EXPECT_EQ(call.Values("project"), std::vector<std::string>{"proj"});
      EXPECT_EQ(call.Values("collection"), std::vector<std::string>{"coll"});
    }
    // The user agent names this client first.
    ASSERT_FALSE(call.Values("user-agent").empty());
    // rfind with position 0 can match only at the start of the string, so a result of 0 means the
    // value begins with the token. Text that follows it is not checked.
    EXPECT_EQ(call.Values("user-agent")[0].rfind(std::string(UserAgentToken()), 0), 0u)
        << call.Values("user-agent")[0];
  }
}

TEST_F(WireTest, NoCredentialsNoAuthorization) {
  std::unique_ptr<Client> c = NewClient(/*with_credentials=*/false);
  ASSERT_NE(c, nullptr);
  CallEverything(*c, CallContext());
  // Without the count, the loop below would pass even if no call had arrived.
  ASSERT_EQ(rec().Calls().size(), 15u);
  for (const Call& call : rec().Calls()) {
    SCOPED_TRACE(call.method);
    EXPECT_TRUE(call.Values("authorization").empty());
  }
}

// The scope is set by replacing, not by adding. The caller's project value must give way to the
// client's, while a header the client does not manage passes through.
TEST_F(WireTest, ExistingMetadataReplacedOrKept) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_NE(c, nullptr);
  // The same context goes to a scoped call and to an unscoped one, so the two recordings differ
  // only through what the client does with it.
  CallContext ctx = CallContext().WithMetadata("project", "other").WithMetadata("x-extra", "1");
  ASSERT_TRUE(c->DeleteRecord(ctx, NewKey("id", LocalValue::Text("a"))).ok());
  ASSERT_TRUE(c->Interaction().ConsumeToken(ctx, "t", {}).ok());
  std::vector<Call> calls = rec().Calls();
  ASSERT_EQ(calls.size(), 2u);
  // One value, not two: had the client merely appended its own, this would hold both other and
  // proj.
  EXPECT_EQ(calls[0].Values("project"), std::vector<std::string>{"proj"});
  EXPECT_EQ(calls[0].Values("collection"), std::vector<std::string>{"coll"});
  EXPECT_EQ(calls[0].Values("x-extra"), std::vector<std::string>{"1"});
  // The interaction carries the caller's context unchanged.
  EXPECT_EQ(calls[1].Values("project"), std::vector<std::string>{"other"});
  EXPECT_EQ(calls[1].Values("x-extra"), std::vector<std::string>{"1"});
}

// Compares request messages field by field. The calls from CallEverything come first and the
// special ones after, so index 0 below is the plain request of a method and index 1 the special
// one.
TEST_F(WireTest, RequestFields) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_NE(c, nullptr);
  const CallContext ctx;
  CallEverything(*c, ctx);
  // Sets more than CallEverything does, so that the mode, the repeated flag and the indexes can be
  // traced into the request.
  Field indexed;
  indexed.name = "title";
  indexed.description = "d";
  indexed.type = "STRING";
  indexed.mode = Mode::kRequired;
  indexed.repeated = true;
  indexed.indexes = {{"spec", "desc"}};
  ASSERT_TRUE(c->Schema().CreateField(ctx, indexed).ok());
  // Passes no key and an empty version, to contrast with the keyed call to pl version v1 made
  // before.
  Result<RecordOutcome> no_key =
      c->Pipeline("pl", "").ReplaceRecord(ctx, {{"in", "v"}}, std::nullopt,
                                          {{"name", LocalValue::Text("x")}});
  ASSERT_TRUE(no_key.ok()) << no_key.error().Text();
  InteractionOptions io{"purchase", -3, StringMap{{"k", "v"}}};
  ASSERT_TRUE(c->Interaction().ConsumeToken(ctx, "tok2", io).ok());

  // Groups the calls by method and keeps their order within each. The map also keeps the copies
  // alive for the references taken below.
  std::map<std::string, std::vector<Call>> by;
  for (const Call& call : rec().Calls()) by[call.method].push_back(call);

  const auto& get = by["GetRecord"][0].Req<enginepb::GetRecordRequest>();
  EXPECT_EQ(get.key().field(), "id");
  EXPECT_EQ(get.key().value().single(), "k1");
  EXPECT_EQ(get.fields_size(), 0);

  const auto& mut = by["MutateRecord"][0].Req<enginepb::MutateRecordRequest>();
  ASSERT_EQ(mut.field_mutations_size(), 1);
  EXPECT_EQ(mut.field_mutations(0).field(), "a");
  // Tells which member of the oneof is set. Reading set() alone would not, since protobuf returns
  // a default message for an unset member.
  EXPECT_EQ(mut.field_mutations(0).mutation_case(),
            enginepb::MutateRecordRequest::FieldMutation::kSet);
  // The integer 1 travels as the text 1.
  EXPECT_EQ(mut.field_mutations(0).set().single(), "1");

  const auto& lk = by["ListKeys"][0].Req<enginepb::ListKeysRequest>();
  EXPECT_EQ(lk.field(), "id");
  // Size 0 and an empty token are what the first request of a listing carries; the client does not
  // choose a page size of its own.
  EXPECT_EQ(lk.page_size(), 0);
  EXPECT_EQ(lk.page_token(), "");

  const auto& lf = by["ListFields"][0].Req<enginepb::ListFieldsRequest>();
  EXPECT_EQ(lf.page_size(), 0);
  EXPECT_EQ(lf.page_token(), "");

  const auto& cf = by["CreateField"][1].Req<enginepb::CreateFieldRequest>();
  EXPECT_EQ(cf.field().name(), "title");
  EXPECT_EQ(cf.field().description(), "d");
  EXPECT_EQ(cf.field().mode(), enginepb::Field::REQUIRED);
  EXPECT_TRUE(cf.field().repeated());
  // The field was given an index above, yet none is sent: CreateField leaves the indexes out of
  // the request.
  EXPECT_EQ(cf.field().indexes_size(), 0);
  EXPECT_EQ(cf.field().repeated_len(), 0);

  const auto& search = by["Search"][0].Req<pipelinepb::SearchRequest>();
  EXPECT_EQ(search.pipeline().name(), "pl");
  EXPECT_EQ(search.pipeline().version(), "v1");
  EXPECT_EQ(search.values().fields().at("q").string_value(), "x");
  ASSERT_TRUE(search.has_tracking());  // sent also for no tracking
  EXPECT_EQ(search.tracking().type(), pipelinepb::Tracking::NONE);

  const auto& eval = by["Evaluate"][0].Req<pipelinepb::EvaluateRequest>();
  EXPECT_EQ(eval.key().value().single(), "k1");

  const auto& rep_key = by["ReplaceRecord"][0].Req<pipelinepb::ReplaceRecordRequest>();
  EXPECT_TRUE(rep_key.has_key());
  const auto& rep = by["ReplaceRecord"][1].Req<pipelinepb::ReplaceRecordRequest>();
  // A missing key must be absent, not an empty message, so presence is checked here and not the
  // key's content. The keyed call just above shows the opposite case.
  EXPECT_FALSE(rep.has_key());
  EXPECT_EQ(rep.pipeline().version(), "");
  EXPECT_EQ(rep.values().fields().at("in").string_value(), "v");
  EXPECT_EQ(rep.record().values().at("name").single(), "x");

  const auto& es = by["EngineSearch"][0].Req<querypb::SearchRequest>();
  // The request passed in was empty, yet both parts are present. The same empty request sent to
  // Analyse arrives nested in search_request, with the key beside it.
  EXPECT_TRUE(es.has_index_query());
  EXPECT_TRUE(es.has_feature_query());
  const auto& an = by["Analyse"][0].Req<querypb::AnalyseRequest>();
  EXPECT_TRUE(an.has_search_request());
  EXPECT_EQ(an.key().field(), "id");

  const auto& ss = by["SetScores"][0].Req<scorepb::SetScoresRequest>();
  ASSERT_EQ(ss.key_scores().scores_size(), 1);
  EXPECT_EQ(ss.key_scores().key().value().single(), "k1");
  // The single term, count and score given to SetScores as three parallel lists arrive together in
  // one entry.
  EXPECT_EQ(ss.key_scores().scores(0).terms_size(), 1);
  EXPECT_EQ(ss.key_scores().scores(0).count(), 1);
  EXPECT_EQ(ss.key_scores().scores(0).score(), 0.5f);

  const auto& ct = by["ConsumeToken"][1].Req<interactionpb::ConsumeTokenRequest>();
  EXPECT_EQ(ct.token(), "tok2");
  EXPECT_EQ(ct.identifier(), "purchase");
  // The weight is signed: -3 arrives as -3 and is neither clamped nor dropped.
  EXPECT_EQ(ct.weight(), -3);
  EXPECT_EQ(ct.data().at("k"), "v");
  const auto& ct0 = by["ConsumeToken"][0].Req<interactionpb::ConsumeTokenRequest>();
  EXPECT_EQ(ct0.data_size(), 0);
}

// The score settings expected below are not spelled out in the request, so the client must supply
// them, and it must do so for each body.
TEST_F(WireTest, EngineBodiesCarryTheScoreConfiguration) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_NE(c, nullptr);
  Request req;
  // Two bodies, one with a term and one with none, to show that the settings do not depend on a
  // body having terms.
  req.index_query.body = {Body{"a", {Term{"x", {}}}, 1, {}, std::nullopt},
                          Body{"b", {}, 2, {}, std::nullopt}};
  ASSERT_TRUE(c->InternalQuery().Search(CallContext(), req).ok());
  // The vector from Calls() is gone after this line, but the message is not: the Recorder still
  // holds it through the shared pointer. A Reset while es is in use would break that.
  const auto& es = rec().Calls().at(0).Req<querypb::SearchRequest>();
  ASSERT_EQ(es.index_query().body_size(), 2);
  for (const auto& b : es.index_query().body()) {
    const auto& sc = b.indexes(0).score_config();
    EXPECT_EQ(sc.algorithm(), querypb::Body::Index::ScoreConfig::IDFC);
    EXPECT_EQ(sc.interaction_threshold(), 10);
    // Copied into a vector because the repeated field has its own container type. The order
    // counts: 1, 2, 4.
    EXPECT_EQ(std::vector<double>(sc.n_gram_bias().begin(), sc.n_gram_bias().end()),
              (std::vector<double>{1, 2, 4}));
  }
}

enginepb::ListKeysResponse Page(std::vector<std::string> ids, std::string token) {
  enginepb::ListKeysResponse r;
  for (const auto& id : ids) {
    auto* k = r.add_keys();
    k->set_field("id");
    k->mutable_value()->set_single(id);
  }
  // An empty token marks the last page. Since the last script repeats, a script that ends with a
  // non-empty token would send a paging client round for ever.
  r.set_next_page_token(std::move(token));
  return r;
}

std::vector<std::string> Drain(KeyIterator* it, Error* end) {
  std::vector<std::string> out;
  // The only way out is an error, because the iterator reports a normal end as one too. Callers
  // look at end to tell a finished listing from a failed one, and must script pages that do come
  // to an end.
  while (true) {
    Result<std::optional<Key>> k = it->Next();
    if (!k.ok()) {
      *end = k.error();
      return out;
    }
    // Next can succeed without a key. The marker keeps such an entry visible and in its place in
    // the list.
    out.push_back(k->has_value() ? (*k)->Value().text() : "<absent>");
  }
}

TEST_F(WireTest, KeyIteratorPaging) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_NE(c, nullptr);
  // Each case lists the scripted pages, the keys wanted, and the page tokens the server should
  // see. The tokens also fix the number of requests: two pages give an empty token and then t1,
  // and nothing more.
  struct Case {
    const char* name;
    std::vector<enginepb::ListKeysResponse> pages;
    std::vector<std::string> want;
    std::vector<std::string> tokens_sent;
  } cases[] = {
      {"two pages", {Page({"a", "b"}, "t1"), Page({"c"}, "")}, {"a", "b", "c"}, {"", "t1"}},
      {"empty first page", {Page({}, "")}, {}, {""}},
      // An empty page with a token does not end the listing.
      {"empty page in the middle",
       {Page({"a"}, "t1"), Page({}, "t2"), Page({}, "t3"), Page({"b"}, "")},
       {"a", "b"},
       {"", "t1", "t2", "t3"}},
      {"empty key stays absent", {Page({"a"}, "t1"), [] {
                                    enginepb::ListKeysResponse r;
                                    // Adds a key with neither field nor value. It must come out as
                                    // an absent entry and must not be skipped or end the listing.
                                    r.add_keys();
                                    return r;
                                  }()},
       {"a", "<absent>"},
       {"", "t1"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The last page of the previous case would otherwise still head the queue and be served as the
    // first page of this one.
    rec().Reset();
    for (const auto& p : tc.pages) rec().Reply("ListKeys", p);
    KeyIterator it = c->Keys(CallContext(), "id");
    EXPECT_TRUE(rec().Calls().empty());  // nothing until the first Next
    // A placeholder that is not the done error, so the check below passes only if Drain has
    // replaced it.
    Error end = Error::New("none");
    EXPECT_EQ(Drain(&it, &end), tc.want);
    EXPECT_TRUE(end.Is(ErrDone()));
    EXPECT_TRUE(Error::Wrap("listing", end).Is(ErrDone()));
    EXPECT_EQ(end.Text(), "done");
    // Ended for ever, without another request.
    Result<std::optional<Key>> again = it.Next();
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().Is(ErrDone()));
    // Collected after the extra Next above, so one request too many would show up here as an
    // additional token.
    std::vector<std::string> tokens;
    for (const Call& call : rec().Calls()) {
      tokens.push_back(call.Req<enginepb::ListKeysRequest>().page_token());
    }
    EXPECT_EQ(tokens, tc.tokens_sent);
  }
}

TEST_F(WireTest, KeyIteratorKeepsItsError) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_NE(c, nullptr);
  rec().Reply("ListKeys", Page({"a"}, "t1"));
  // Queued behind the page, so it answers the second request, the one carrying t1. The key from
  // the first page must still be delivered before the error is.
  rec().On("ListKeys", [](const Message&, Message*) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "nope");
  });
  KeyIterator it = c->Keys(CallContext(), "id");
  Error end = Error::New("none");
  EXPECT_EQ(Drain(&it, &end), std::vector<std::string>{"a"});
  EXPECT_EQ(end.Text(), "rpc error: code = PermissionDenied desc = nope");
  EXPECT_FALSE(end.Is(ErrDone()));
  for (int i = 0; i < 3; ++i) {
    Result<std::optional<Key>> k = it.Next();
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error(), end);  // the same error value
  }
  // One request for the page and one that failed. The three further Next calls sent nothing, so a
  // failed listing is not retried.
  EXPECT_EQ(rec().Calls().size(), 2u);
}

TEST_F(WireTest, FieldsCollectsPages) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_NE(c, nullptr);
  for (int page = 0; page < 3; ++page) {
    enginepb::ListFieldsResponse r;
    r.add_fields()->set_name("f" + std::to_string(page));
    // Deliberately at odds with the three fields sent. Paging must follow the token and neither
    // wait for 99 entries nor stop early.
    r.set_total_size(99);
    // Pages 0 and 1 carry the tokens p1 and p2, and page 2 carries none. The third request is
    // therefore the one with p2, as checked below.
    r.set_next_page_token(page < 2 ? "p" + std::to_string(page + 1) : "");
    rec().Reply("ListFields", r);
  }
  Result<std::vector<Field>> fields = c->Schema().Fields(CallContext());
  ASSERT_TRUE(fields.ok()) << fields.error().Text();
  ASSERT_EQ(fields->size(), 3u);
  EXPECT_EQ((*fields)[2].name, "f2");
  std::vector<Call> calls = rec().Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].Req<enginepb::ListFieldsRequest>().page_token(), "p2");

  rec().Reset();
  enginepb::ListFieldsResponse bad;
  // A number the client has no name for. The conversion must fail and put the number in its
  // message instead of substituting a type.
  bad.add_fields()->set_type(static_cast<enginepb::Field::Type>(9));
  bad.set_next_page_token("more");
  rec().Reply("ListFields", bad);
  fields = c->Schema().Fields(CallContext());
  ASSERT_FALSE(fields.ok());
  EXPECT_EQ(fields.error().Text(), "unknown type: '9'");
  // The bad page offered the token more, but the error ends the listing at once and the next page
  // is not fetched.
  EXPECT_EQ(rec().Calls().size(), 1u);
}

TEST_F(WireTest, RecordsAndResponses) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_NE(c, nullptr);
  enginepb::GetRecordResponse got;
  (*got.mutable_record()->mutable_values())["name"].set_single("x");
  // A reference into got, so the two values added through it become part of the answer queued
  // below.
  auto& tags = (*got.mutable_record()->mutable_values())["tags"];
  tags.mutable_repeated()->add_values("a");
  tags.mutable_repeated()->add_values("b");
  rec().Reply("GetRecord", got);
  Result<Record> r = c->GetRecord(CallContext(), NewKey("id", LocalValue::Text("1")));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, (Record{{"name", LocalValue::Text("x")}, {"tags", LocalValue::TextList({"a", "b"})}}));

  // Needed before the second answer is queued: the first GetRecord script would otherwise stay in
  // front and be served again.
  rec().Reset();
  (*got.mutable_record()->mutable_values())["gone"].set_null(true);
  rec().Reply("GetRecord", got);
  r = c->GetRecord(CallContext(), NewKey("id", LocalValue::Text("1")));
  // One value that cannot be converted fails the whole record, although name and tags are still
  // good. The client does not hand back a partial record.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "unexpected type: *enginev2.Value_Null");

  // Conversion failures come before any call.
  rec().Reset();
  Status st = c->MutateRecord(CallContext(), NewKey("id", LocalValue::Text("1")),
                              {SetField("m", LocalValue::Map({}))});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "unsupported value: map[string]interface {}");
  Result<RecordOutcome> rr = c->Pipeline("p", "").ReplaceRecord(
      CallContext(), {}, NewKey("id", LocalValue::TextList({"a"})), {});
  ASSERT_FALSE(rr.ok());
  EXPECT_EQ(rr.error().Text(), "error marshalling key value: expected single value, got []string");
  EXPECT_TRUE(rec().Calls().empty());

  // A response key with an empty field and no value is no key.
  pipelinepb::ReplaceRecordResponse rep;
  // Calling mutable_key is enough to make the key present, though empty. This differs from a
  // response that has no key at all.
  rep.mutable_key();
  (*rep.mutable_values()->mutable_fields())["out"].set_string_value("o");
  rec().Reply("ReplaceRecord", rep);
  rr = c->Pipeline("p", "").ReplaceRecord(CallContext(), {}, std::nullopt, {});
  ASSERT_TRUE(rr.ok()) << rr.error().Text();
  EXPECT_FALSE(rr->key.has_value());
  EXPECT_EQ(rr->outputs, (StringMap{{"out", "o"}}));

  // Clears the earlier ReplaceRecord answer. The message rep is then extended rather than rebuilt,
  // so it still holds the output named out.
  rec().Reset();
  (*rep.mutable_values()->mutable_fields())["n"].set_number_value(1);
  rep.mutable_key()->set_field("id");
  rep.mutable_key()->mutable_value()->set_single("9");
  rec().Reply("ReplaceRecord", rep);
  rr = c->Pipeline("p", "").ReplaceRecord(CallContext(), {}, std::nullopt, {});
  // The outputs must all be strings. The number under n fails the call, even though the key is now
  // complete and the other output is valid.
  ASSERT_FALSE(rr.ok());
  EXPECT_EQ(rr.error().Text(), "non-string value (*structpb.Value_NumberValue)");
}

TEST_F(WireTest, SearchOverTheWire) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_NE(c, nullptr);
  pipelinepb::SearchResponse resp;
  auto* qr = resp.mutable_query_results();
  // Larger than the one result added below, to show that the total is taken from the response and
  // not counted from the results.
  qr->set_total_results(7);
  (*qr->add_results()->mutable_values())["t"].set_single("hit");
  resp.add_tokens()->mutable_click()->set_token("ck");
  (*resp.mutable_values()->mutable_fields())["q"].set_string_value("fixed");
  rec().Reply("Search", resp);
  Tracker tracker;
  Result<SearchOutcome> out =
      c->Pipeline("p", "").Search(CallContext(), {{"q", "yogi"}}, tracker.Next());
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->results.total_results, 7);
  ASSERT_EQ(out->results.results.size(), 1u);
  // The click token comes in a list beside the results, and the client attaches it to the result
  // it belongs to, under the name click.
  EXPECT_EQ(out->results.results[0].tokens, (Tokens{{"click", "ck"}}));
  EXPECT_EQ(out->outputs, (StringMap{{"q", "fixed"}}));
  const auto& sent = rec().Calls().at(0).Req<pipelinepb::SearchRequest>();
  // The first tracking value taken from a new Tracker has a query id of 16 characters and the
  // sequence number 0.
  EXPECT_EQ(sent.tracking().query_id().size(), 16u);
  EXPECT_EQ(sent.tracking().sequence(), 0);

  Result<SearchOutcome> bad = c->Pipeline("p", "").Search(CallContext(), {}, Tracking{"click"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "unknown TrackingType: click");
  // Still 1, from the successful search: a tracking type the client does not know is refused
  // before anything is sent.
  EXPECT_EQ(rec().Calls().size(), 1u);

  // Two terms and two counts but only one score. The lengths are compared on the client's side, so
  // the call count stays the same here as well.
  Status length = c->SetScores(CallContext(), std::nullopt, {"a", "b"}, {1, 2}, {0.5f});
  ASSERT_FALSE(length.ok());
  EXPECT_EQ(length.error().Text(), "number of terms, counts and scores do not match");
  EXPECT_EQ(rec().Calls().size(), 1u);
}

TEST_F(WireTest, ServiceErrorsKeepTheirCode) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_NE(c, nullptr);
  rec().On("CreateField", [](const Message&, Message*) {
    return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "field exists");
  });
  Field f;
  f.name = "a";
  f.type = "STRING";
  Status st = c->Schema().CreateField(CallContext(), f);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "rpc error: code = AlreadyExists desc = field exists");
  Error wrapped = Error::Wrap("could not create field", st.error());
  // The code must survive wrapping, so that callers can add their own words to an error and still
  // branch on the cause.
  EXPECT_TRUE(HasCode(wrapped, Code::kAlreadyExists));
}

TEST_F(WireTest, UnsendableMetadataIsAnError) {
  Result<std::unique_ptr<Client>> c =
      Client::New("pro\nject", "coll", {WithEndpoint(TlsServer::Get()->Endpoint())});
  // The line break in the project name does not stop New. It comes to light with the first call,
  // where the name becomes a header value.
  ASSERT_TRUE(c.ok());
  Status st = (*c)->DeleteRecord(CallContext(), NewKey("id", LocalValue::Text("a")));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "rpc error: code = Internal desc = header key \"project\" contains value with "
            "non-printable ASCII characters");
  EXPECT_TRUE(rec().Calls().empty());

  // A secret gRPC cannot send fails the call; it is never sent.
  c = Client::New("p", "c",
                  {WithEndpoint(TlsServer::Get()->Endpoint()),
                   WithCredentials(KeyCredentials("ID", "SEC\nRET"))});
  ASSERT_TRUE(c.ok());
  st = (*c)->DeleteRecord(CallContext(), NewKey("id", LocalValue::Text("a")));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(rec().Calls().empty());
}

TEST_F(WireTest, ClosedClient) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_NE(c, nullptr);
  // Shows that the client worked before Close, so the failure afterwards can only come from
  // closing.
  ASSERT_TRUE(c->DeleteRecord(CallContext(), NewKey("id", LocalValue::Text("a"))).ok());
  ASSERT_TRUE(c->Close().ok());
  Status st = c->DeleteRecord(CallContext(), NewKey("id", LocalValue::Text("a")));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(HasCode(st.error(), Code::kCanceled));
  // Closing twice is an error, not a silent success, so an owner must call Close once.
  EXPECT_FALSE(c->Close().ok());
  EXPECT_EQ(c->ClientConn(), nullptr);
}

// A port on which nothing listens: bound, then released.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes bind pick a free one. getsockname then
  // reads back which port that was, in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(ConnectTest, NewDoesNotWaitAndFirstCallIsUnavailable) {
  const std::string endpoint = "127.0.0.1:" + std::to_string(ClosedPort());
  // The steady clock does not jump when the system time is changed, so the measured span cannot be
  // upset by that.
  const auto start = std::chrono::steady_clock::now();
  Result<std::unique_ptr<Client>> c = Client::New(
      "p", "c", {WithEndpoint(endpoint), WithCredentials(KeyCredentials("a", "b"))});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // New must not connect; a generous bound keeps a loaded machine green.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ((*c)->Endpoint(), endpoint);
  Status st = (*c)->DeleteRecord(CallContext(), NewKey("id", LocalValue::Text("a")));
  ASSERT_FALSE(st.ok());
  // The refused connection shows up in the first call and not in New, so callers must expect
  // Unavailable from any method.
  EXPECT_TRUE(HasCode(st.error(), Code::kUnavailable)) << st.error().Text();
  EXPECT_EQ(StatusOf(st.error()).code_name, "Unavailable");
}

TEST(ConnectTest, DefaultsAndRefusals) {
  // With no options the client takes the default endpoint. New does not connect, so this needs no
  // network.
  Result<std::unique_ptr<Client>> c = Client::New("p", "c");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->Endpoint(), DefaultEndpoint());
  EXPECT_EQ(DefaultEndpoint(), "api.ostrel.test:443");
  EXPECT_EQ(DefaultHostName(), "api.ostrel.test");

  // Key secrets never travel without TLS: the channel refuses to open.
  Result<std::unique_ptr<Client>> insecure =
      Client::New("p", "c",
                  {WithDialOption(InsecureTransport()), WithCredentials(KeyCredentials("a", "b"))});
  // Refused by New itself, unlike an unreachable server or a bad header value, which show only
  // with the first call.
  ASSERT_FALSE(insecure.ok());
  EXPECT_NE(insecure.error().Text().find("require transport level security"), std::string::npos);
}

// A server of its own with TLS material for names; returns its port.
std::unique_ptr<grpc::Server> StartServer(const server::TlsMaterial& m, grpc::Service* service,
                                          int* port) {
  // The caller keeps ownership of the service, which must outlive the returned server. The pointer
  // is null if the server could not start, and port is filled in only once it has.
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({m.server_key_pem, m.server_cert_pem});
  grpc::ServerBuilder b;
  b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), port);
  b.RegisterService(service);
  return b.BuildAndStart();
}

// Whatever endpoint is dialled, the certificate is checked against the
// default host name: a server known only by its address is refused, one
// known only by the default host name is accepted at its address.
TEST(ServerNameTest, CertificateVerifiedAgainstDefaultHost) {
  // Both cases dial the same kind of loopback address and differ only in the names inside the
  // certificate, so the outcome depends on those names alone.
  struct Case {
    const char* name;
    std::vector<std::string> cert_names;
    bool ok;
  } cases[] = {
      {"default host only", {std::string(DefaultHostName())}, true},
      {"address only", {"127.0.0.1", "localhost"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<server::TlsMaterial> m = server::GenerateTlsMaterial(c.cert_names);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    // Each case has its own Recorder, service and server, since the shared server has just one
    // certificate. They are declared in this order so that the server is destroyed before the
    // service it uses.
    Recorder rec;
    EngineStore store(&rec);
    int port = 0;
    std::unique_ptr<grpc::Server> srv = StartServer(*m, &store, &port);
    ASSERT_NE(srv, nullptr);
    Result<std::unique_ptr<Client>> cl = Client::New(
        "p", "c",
        {WithEndpoint("127.0.0.1:" + std::to_string(port)),
         WithDialOption(TransportTLS(m->ca_pem, std::string(DefaultHostName()))),
         WithCredentials(KeyCredentials("ID", "SECRET"))});
    ASSERT_TRUE(cl.ok());
    Status st = (*cl)->DeleteRecord(CallContext(), NewKey("id", LocalValue::Text("a")));
    // The message text is guarded because this can also fail when the call succeeded against
    // expectation, and then there is no error to print.
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().Text());
    if (!c.ok) {
      EXPECT_TRUE(HasCode(st.error(), Code::kUnavailable));
      // Nothing reached the service, the key secret included.
      EXPECT_TRUE(rec.Calls().empty());
    }
    srv->Shutdown();
  }
}

// --- Pipeline administration, documentation and experiments ---

pipelinepb::Pipeline storedPipeline(const std::string& name, int64_t seconds) {
  pipelinepb::Pipeline p;
  p.mutable_pipeline()->set_type(pipelinepb::QUERY_PIPELINE);
  p.mutable_pipeline()->mutable_identifier()->set_name(name);
  p.mutable_pipeline()->mutable_identifier()->set_version("1");
  // A time of 0 means leaving the field out, not sending the start of the epoch, which lets tests
  // build a pipeline that has no creation time.
  if (seconds != 0) p.mutable_create_time()->set_seconds(seconds);
  return p;
}

TEST_F(WireTest, PipelineAdminRequestsAndPaging) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_NE(c, nullptr);
  PipelineAdmin admin(c.get());

  // The document's type gives way to the one asked for; its title is never
  // sent.
  pipelinedoc::Pipeline doc;
  doc.type = "record";
  doc.name = "p";
  doc.version = "2";
  doc.title = "not sent";
  doc.pre_steps.push_back(pipelinedoc::Step{.id = "set-filter"});
  // The document says record while the call asks for a query pipeline; the request checked below
  // must carry the latter.
  ASSERT_TRUE(admin.Create({}, doc, PipelineType::kQuery).ok());
  // Pages: one pipeline, an empty page that still has a token, the last one.
  pipelinepb::ListPipelinesResponse page1, page2, page3;
  *page1.add_pipelines() = storedPipeline("a", 1614834367);
  page1.set_next_page_token("t1");
  page2.set_next_page_token("t2");
  *page3.add_pipelines() = storedPipeline("b", 0);
  rec().Reply("ListPipelines", page1);
  rec().Reply("ListPipelines", page2);
  rec().Reply("ListPipelines", page3);
  Result<std::vector<PipelineListing>> listed = admin.List({}, {PipelineType::kRecord, "n", ""});
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id.name, "a");
  // The listing was asked for record pipelines, but the stored ones say query. The type is read
  // from each answer and not filled in from the filter.
  EXPECT_EQ((*listed)[0].id.type, PipelineType::kQuery);
  ASSERT_TRUE((*listed)[0].create_time.has_value());
  EXPECT_EQ((*listed)[0].create_time->seconds, 1614834367);
  EXPECT_FALSE((*listed)[1].create_time.has_value());
  ASSERT_TRUE(admin.Delete({}, {PipelineType::kRecord, "p", "2"}).ok());
  ASSERT_TRUE(admin.SetDefault({}, {PipelineType::kQuery, "p", "2"}).ok());

  std::vector<Call> calls = rec().Calls();
  // One Create, three page requests, one Delete and one SetDefault. The indexes below rely on this
  // order: 0, then 1 to 3, then 4 and 5.
  ASSERT_EQ(calls.size(), 6u);
  const auto& create = calls[0].Req<pipelinepb::CreatePipelineRequest>();
  EXPECT_EQ(create.pipeline().pipeline().type(), pipelinepb::QUERY_PIPELINE);
  EXPECT_EQ(create.pipeline().pipeline().identifier().name(), "p");
  EXPECT_EQ(create.pipeline().title(), "");
  EXPECT_EQ(create.pipeline().steps(0).steps(0).identifier(), "set-filter");
  std::vector<std::string> tokens;
  for (int i = 1; i <= 3; ++i) {
    const auto& req = calls[i].Req<pipelinepb::ListPipelinesRequest>();
    // The filter must be repeated in each page request; only the token changes.
    EXPECT_EQ(req.pipeline().type(), pipelinepb::RECORD_PIPELINE);
    EXPECT_EQ(req.pipeline().identifier().name(), "n");
    EXPECT_EQ(req.page_size(), 0);
    tokens.push_back(req.page_token());
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"", "t1", "t2"}));
  // The type beside the identifier, not inside it.
  const auto& del = calls[4].Req<pipelinepb::DeletePipelineRequest>();
  EXPECT_EQ(del.type(), pipelinepb::RECORD_PIPELINE);
  EXPECT_EQ(del.pipeline().name(), "p");
  EXPECT_EQ(del.pipeline().version(), "2");
  // Here the identifier sits inside a pipeline message together with its type, unlike in the
  // delete request above.
  EXPECT_EQ(calls[5].Req<pipelinepb::SetDefaultPipelineRequest>().pipeline().identifier().version(), "2");
  for (const Call& call : calls) {
    EXPECT_EQ(call.Values("project"), std::vector<std::string>{"proj"}) << call.method;
    EXPECT_EQ(call.Values("collection"), std::vector<std::string>{"coll"}) << call.method;
  }
}

TEST_F(WireTest, PipelineGetAndDefault) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_NE(c, nullptr);
  PipelineAdmin admin(c.get());
  pipelinepb::GetPipelineResponse got;
  *got.mutable_pipeline() = storedPipeline("p", 1614834367);
  // Set so that the empty title checked below proves the client ignores it, and not merely that
  // the server sent none.
  got.mutable_pipeline()->set_title("never read");
  rec().Reply("GetPipeline", got);
  Result<pipelinedoc::Pipeline> doc = admin.Get({}, {PipelineType::kQuery, "p", ""});
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_EQ(doc->type, "query");
  EXPECT_EQ(doc->title, "");
  ASSERT_TRUE(doc->create_time.has_value());
  EXPECT_EQ(doc->create_time->seconds, 1614834367);

  // A pipeline that does not convert: the conversion's error, no code.
  rec().Reset();
  pipelinepb::GetPipelineResponse bad;
  bad.mutable_pipeline()->add_steps()->set_step_type(pipelinepb::STEP_TYPE_UNSPECIFIED);
  rec().Reply("GetPipeline", bad);
  doc = admin.Get({}, {PipelineType::kQuery, "p", ""});
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().Text(), "could not convert v2 steps: unknown step type: STEP_TYPE_UNSPECIFIED");
  // Callers tell a service failure from a conversion failure by the code: only an error that came
  // from the service has one.
  EXPECT_FALSE(doc.error().Code().has_value());

  // A service error keeps its code.
  rec().Reset();
  rec().On("GetDefaultPipeline", [](const Message&, Message*) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such pipeline");
  });
  Result<DefaultPipeline> def = admin.GetDefault({}, {PipelineType::kQuery, "p", ""});
  ASSERT_FALSE(def.ok());
  EXPECT_TRUE(HasCode(def.error(), Code::kNotFound));
  rec().Reset();
  pipelinepb::GetDefaultPipelineResponse d;
  d.mutable_pipeline()->set_type(pipelinepb::RECORD_PIPELINE);
  d.mutable_pipeline()->mutable_identifier()->set_version("3");
  rec().Reply("GetDefaultPipeline", d);
  def = admin.GetDefault({}, {PipelineType::kRecord, "p", ""});
  ASSERT_TRUE(def.ok()) << def.error().Text();
  EXPECT_EQ(def->id.type, PipelineType::kRecord);
  EXPECT_EQ(def->id.version, "3");
  EXPECT_FALSE(def->create_time.has_value());  // absent stays absent
}

TEST_F(WireTest, DocumentationCalls) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_NE(c, nullptr);
  Documentation docs(c.get());
  // The first page has a token and the second has none, so two requests make the whole list.
  pipelinepb::ListStepTemplatesResponse p1, p2;
  p1.add_step_templates()->set_identifier("a");
  p1.set_next_page_token("t");
  p2.add_step_templates()->set_identifier("b");
  rec().Reply("ListStepTemplates", p1);
  rec().Reply("ListStepTemplates", p2);
  Result<std::vector<StepTemplate>> steps = docs.StepTemplates({}, PipelineType::kRecord, StepType::kPost);
  ASSERT_TRUE(steps.ok()) << steps.error().Text();
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_EQ((*steps)[1].identifier, "b");
  std::vector<Call> calls = rec().Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Req<pipelinepb::ListStepTemplatesRequest>().step_type(), pipelinepb::POST_STEP);
  EXPECT_EQ(calls[1].Req<pipelinepb::ListStepTemplatesRequest>().page_token(), "t");

  rec().Reset();
  pipelinepb::GetStepTemplateDocumentationResponse one;
  // Points into the response, so the lines below fill in the message that is queued afterwards.
  pipelinepb::Step* s = one.mutable_step_template();
  s->set_type(pipelinepb::QUERY_PIPELINE);
  s->add_step_types(pipelinepb::PRE_STEP);
  s->add_step_types(pipelinepb::POST_STEP);
  s->set_identifier("x");
  s->set_long_description("not read");
  pipelinepb::Parameter* in = s->add_inputs();
  in->set_identifier("i");
  in->set_default_value("d");
  s->add_constants()->set_value("v");
  rec().Reply("GetStepTemplateDocumentation", one);
  Result<StepTemplate> t = docs.StepTemplateDoc({}, PipelineType::kQuery, "");
  ASSERT_TRUE(t.ok()) << t.error().Text();
  // Both step types are kept, in the order the service sent them.
  EXPECT_EQ(t->step_types, (std::vector<StepType>{StepType::kPre, StepType::kPost}));
  ASSERT_EQ(t->inputs.size(), 1u);
  EXPECT_EQ(t->inputs[0].default_value, "d");
  ASSERT_EQ(t->constants.size(), 1u);
  EXPECT_EQ(t->constants[0].value, "v");
  // The empty identifier goes out as it is; the client neither rejects it nor puts something in
  // its place.
  EXPECT_EQ(rec().Calls()[0].Req<pipelinepb::GetStepTemplateDocumentationRequest>().identifier(), "");

  rec().Reset();
  pipelinepb::GetPipelineDocumentationResponse pd;
  pd.mutable_pipeline()->mutable_identifier()->set_name("p");
  pipelinepb::Steps* g = pd.add_steps();
  g->set_step_type(pipelinepb::POST_STEP);
  // Steps arrive in groups by step type. The client keeps that nesting, which is why the condition
  // is looked up as the first step of the first group.
  g->add_steps()->set_condition("q != ''");
  pd.add_outputs()->set_name("q.used");
  rec().Reply("GetPipelineDocumentation", pd);
  Result<PipelineDocumentation> doc = docs.Pipeline({}, {PipelineType::kQuery, "p", ""});
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  ASSERT_EQ(doc->steps.size(), 1u);
  EXPECT_EQ(doc->steps[0].step_type, StepType::kPost);
  EXPECT_EQ(doc->steps[0].steps[0].condition, "q != ''");
  EXPECT_EQ(doc->outputs[0].name, "q.used");
  EXPECT_FALSE(doc->create_time.has_value());
}

TEST_F(WireTest, ExperimentSendsTheWholePipelineAsAQuery) {
  std::unique_ptr<Client> c = NewClient();
  ASSERT_NE(c, nullptr);
  pipelinedoc::Pipeline doc;
  // Set to record on purpose: an experiment always goes out as a query pipeline, whatever the
  // document says.
  doc.type = "record";
  doc.name = "e";
  experimentpb::SearchResponse resp;
  pipelinepb::QueryResults* qr = resp.mutable_search_response()->mutable_query_results();
  qr->set_total_results(1);
  (*qr->add_results()->mutable_values())["title"].set_single("Chair");
  (*resp.mutable_search_response()->mutable_values()->mutable_fields())["q"].set_string_value("chair");
  rec().Reply("ExperimentSearch", resp);
  Result<SearchOutcome> out = Experiment(*c, {}, doc, {{"q", "chair"}});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(out->results.total_results, 1);
  EXPECT_EQ(out->results.results[0].values.at("title"), LocalValue::Text("Chair"));
  EXPECT_EQ(out->outputs, (StringMap{{"q", "chair"}}));
  const Call call = rec().Calls()[0];  // a copy: Calls() returns a temporary
  const auto& req = call.Req<experimentpb::SearchRequest>();
  EXPECT_EQ(req.pipeline().pipeline().type(), pipelinepb::QUERY_PIPELINE);
  EXPECT_EQ(req.pipeline().pipeline().identifier().name(), "e");
  // The pipeline travels at the top level of the request, so the nested search request must not
  // name one. Tracking is left out as well, whereas an ordinary Search sends it even when there is
  // none.
  EXPECT_FALSE(req.search_request().has_pipeline());
  EXPECT_FALSE(req.search_request().has_tracking());
  EXPECT_EQ(req.search_request().values().fields().at("q").string_value(), "chair");
  EXPECT_EQ(call.Values("collection"), std::vector<std::string>{"coll"});

  // Answers that do not convert: wrapped, without a code.
  rec().Reset();
  experimentpb::SearchResponse bad_results;
  (*bad_results.mutable_search_response()->mutable_query_results()->mutable_aggregates())["a"];
  // The aggregate entry named a exists but has no kind of result set, which the client reports as
  // an error and does not skip.
  rec().Reply("ExperimentSearch", bad_results);
  out = Experiment(*c, {}, doc, {{"q", "x"}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "could not process results: unhandled aggregate result: <nil>");
  EXPECT_FALSE(out.error().Code().has_value());
  rec().Reset();
  experimentpb::SearchResponse bad_values;
  (*bad_values.mutable_search_response()->mutable_values()->mutable_fields())["n"].set_number_value(1);
  rec().Reply("ExperimentSearch", bad_values);
  // The outputs follow the same strings-only rule as ReplaceRecord. The prefix differs from the
  // case above, so the text shows which part of the answer failed.
  out = Experiment(*c, {}, doc, {{"q", "x"}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(),
            "could not process output values: non-string value (*structpb.Value_NumberValue)");
}

}  // namespace
}  // namespace ostcli::client
