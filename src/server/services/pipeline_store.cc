// ostrel.pipeline.v2.Store: records created or replaced through a record
// pipeline.
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ostrel/pipeline/v2/record.grpc.pb.h"
#include "absl/strings/str_cat.h"
#include "server/codes.h"
#include "server/pipeline_def.h"
#include "server/steps/registry.h"
#include "server/records.h"
#include "server/services/services.h"
#include "util/go_format.h"

namespace ostcli::server {
namespace {

namespace engine = ::ostrel::engine::v2;
namespace pipeline = ::ostrel::pipeline::v2;
namespace pb = ::google::protobuf;

// Runs a record pipeline around storing record: pre-steps, store, post-steps.
// Returns the stored key: the key's field when a key was given, else `_id`.
Status runRecordPipeline(store::Tx& tx, int64_t coll, const pipeline::Identifier& id, const pb::Struct& values,
                         const engine::Key* key, const engine::Record& in, pipeline::Identifier* out_id,
                         pb::Struct* out_values, engine::Key* out_key) {
  OSTCLI_TRY(auto shared, LoadSharedPipeline(tx, coll, pipeline::RECORD_PIPELINE, id.name(), id.version()));
  const pipeline::Pipeline& p = *shared;
  OSTCLI_TRY(Variables vars, VariablesOf(values));
  engine::Record record = in;
  OSTCLI_RETURN_IF_ERROR(RunSteps(p, pipeline::PRE_STEP, &vars, {.tx = tx, .coll = coll, .record = &record}));
  OSTCLI_TRY(store::StoredRecord stored, StoreRecord(tx, coll, std::move(record), key));
  OSTCLI_RETURN_IF_ERROR(
      RunSteps(p, pipeline::POST_STEP, &vars, {.tx = tx, .coll = coll, .record = &stored.record}));
  *out_id = p.pipeline().identifier();
  StructOf(vars, out_values);
  const std::string field = key ? key->field() : "_id";
  out_key->set_field(field);
  auto it = stored.record.values().find(field);
  if (it != stored.record.values().end()) *out_key->mutable_value() = it->second;
  return Ok();
}

Status createRecord(store::Tx& tx, int64_t coll, const pipeline::CreateRecordRequest& req,
                    pipeline::CreateRecordResponse* resp) {
  return runRecordPipeline(tx, coll, req.pipeline(), req.values(), nullptr, req.record(), resp->mutable_pipeline(),
                           resp->mutable_values(), resp->mutable_key());
}

Status replaceRecord(store::Tx& tx, int64_t coll, const pipeline::ReplaceRecordRequest& req,
                     pipeline::ReplaceRecordResponse* resp) {
  const engine::Key* key = req.has_key() && !req.key().field().empty() ? &req.key() : nullptr;
  return runRecordPipeline(tx, coll, req.pipeline(), req.values(), key, req.record(), resp->mutable_pipeline(),
                           resp->mutable_values(), resp->mutable_key());
}

class PipelineStore final : public pipeline::Store::Service {
 public:
  explicit PipelineStore(ServerState* state) : state_(state) {}

  grpc::Status CreateRecord(grpc::ServerContext* ctx, const pipeline::CreateRecordRequest* req,
                            pipeline::CreateRecordResponse* resp) override {
    return RunInCollection(ctx, *state_,
                           [&](store::Tx& tx, int64_t coll) { return createRecord(tx, coll, *req, resp); });
  }

  grpc::Status ReplaceRecord(grpc::ServerContext* ctx, const pipeline::ReplaceRecordRequest* req,
                             pipeline::ReplaceRecordResponse* resp) override {
    return RunInCollection(ctx, *state_,
                           [&](store::Tx& tx, int64_t coll) { return replaceRecord(tx, coll, *req, resp); });
  }

 private:
  ServerState* state_;
};

// The same calls through gRPC's asynchronous API: a thread of the queue
// hands each call to the store's writer, which answers it when its group
// has committed, so that no thread waits per call.
//
// Not the callback API: its pollers give up polling for a tenth of a
// second whenever no callback call came for a second, and every call of
// the server, searches included, then waits for them.
class AsyncPipelineStore final : public AsyncService {
 public:
  explicit AsyncPipelineStore(ServerState* state) : state_(state) {}
  ~AsyncPipelineStore() override { Stop(); }

  void Register(grpc::ServerBuilder& builder) override {
    builder.RegisterService(&service_);
    cq_ = builder.AddCompletionQueue();
  }

  void Start() override {
    new Call<pipeline::CreateRecordRequest, pipeline::CreateRecordResponse>(
        this, &pipeline::Store::AsyncService::RequestCreateRecord, createRecord);
    new Call<pipeline::ReplaceRecordRequest, pipeline::ReplaceRecordResponse>(
        this, &pipeline::Store::AsyncService::RequestReplaceRecord, replaceRecord);
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { serve(); });
  }

  void Stop() override {
    if (!cq_ || stopped_) return;
    stopped_ = true;
    {
      // Calls the store answers from now on are dropped: an answer
      // started on a queue that is shut down aborts the process.
      std::lock_guard<std::mutex> l(answer_mu_);
      answering_ = false;
    }
    cq_->Shutdown();
    if (threads_.empty()) serve();  // never started: the queue is emptied here
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  // One thread: a call's work on it is short (the store's writer does the
  // rest), and a second thread waiting on the same queue only adds wake-ups
  // (measured: about 7% more server CPU per stored record).
  static constexpr int kThreads = 1;

  // A step of a call, as a queue's tag: ok is the queue's word on it.
  class Tag {
   public:
    virtual ~Tag() = default;
    virtual void Proceed(bool ok) = 0;
  };

  // One call: asked for, handed to the store, answered, gone. Each call
  // asked for asks for the next one as soon as it arrives.
  template <typename Req, typename Resp>
  class Call final : public Tag {
   public:
    using Request = void (pipeline::Store::AsyncService::*)(grpc::ServerContext*, Req*,
                                                            grpc::ServerAsyncResponseWriter<Resp>*,
                                                            grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*);
    using Handler = Status (*)(store::Tx&, int64_t, const Req&, Resp*);

    Call(AsyncPipelineStore* owner, Request request, Handler handler)
        : owner_(owner), request_(request), handler_(handler), writer_(&ctx_) {
      (owner_->service_.*request_)(&ctx_, &req_, &writer_, owner_->cq_.get(), owner_->cq_.get(), this);
    }

    void Proceed(bool ok) override {
      if (!arrived_ && ok) {
        arrived_ = true;
        new Call(owner_, request_, handler_);
        // The writer may answer before Submit returns: nothing of this
        // call is touched after it.
        SubmitInCollection(
            &ctx_, *owner_->state_, [this](store::Tx& tx, int64_t coll) { return handler_(tx, coll, req_, &resp_); },
            [this](grpc::Status s) { owner_->finish(this, [&] { writer_.Finish(resp_, s, this); }); });
        return;
      }
      // Answered, or never came (the server is stopping).
      delete this;
    }

   private:
    AsyncPipelineStore* owner_;
    Request request_;
    Handler handler_;
    grpc::ServerContext ctx_;
    Req req_;
    Resp resp_;
    grpc::ServerAsyncResponseWriter<Resp> writer_;
    bool arrived_ = false;
  };

  // Sends a call's answer, unless the queue is shut down (the server is
  // stopping and gRPC cancelled the call): then the call just goes.
  void finish(Tag* call, const std::function<void()>& send) {
    std::lock_guard<std::mutex> l(answer_mu_);
    if (answering_) {
      send();
    } else {
      delete call;
    }
  }

  void serve() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) static_cast<Tag*>(tag)->Proceed(ok);
  }

  ServerState* state_;
  pipeline::Store::AsyncService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  std::mutex answer_mu_;
  bool answering_ = true;  // guarded by answer_mu_
};

}  // namespace

std::unique_ptr<grpc::Service> NewPipelineStoreService(ServerState* state) {
  return std::make_unique<PipelineStore>(state);
}

std::unique_ptr<AsyncService> NewAsyncPipelineStore(ServerState* state) {
  return std::make_unique<AsyncPipelineStore>(state);
}

}  // namespace ostcli::server
