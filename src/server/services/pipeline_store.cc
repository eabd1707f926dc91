// ostrel.pipeline.v2.Store: records created or replaced through a record
// pipeline.
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "ostrel/pipeline/v2/record.grpc.pb.h"
#include "server/codes.h"
#include "server/pipeline_def.h"
#include "server/records.h"
#include "server/services/services.h"
#include "server/steps/registry.h"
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

// The same calls through gRPC's asynchronous API, on one thread and no
// thread per call: the thread takes every call that has arrived, runs them
// as one group of writes (the store's group commit), answers them, and
// takes what arrived meanwhile. The calls of a group are those that came
// while the previous group was written, so groups grow with the load, and
// no call passes from thread to thread on its way (each hand-over cost a
// wake-up of a few microseconds on both sides).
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
    // Several calls of each method asked for at once: calls that arrive
    // together are then taken without waiting for each to be asked for.
    for (int i = 0; i < kAsked; ++i) {
      new Call<pipeline::CreateRecordRequest, pipeline::CreateRecordResponse>(
          this, &pipeline::Store::AsyncService::RequestCreateRecord, createRecord);
      new Call<pipeline::ReplaceRecordRequest, pipeline::ReplaceRecordResponse>(
          this, &pipeline::Store::AsyncService::RequestReplaceRecord, replaceRecord);
    }
    thread_ = std::thread([this] { serve(); });
  }

  void Stop() override {
    if (!cq_ || stopped_) return;
    stopped_ = true;
    {
      // Calls answered from now on are dropped: an answer started on a
      // queue that is shut down aborts the process.
      std::lock_guard<std::mutex> l(answer_mu_);
      answering_ = false;
    }
    cq_->Shutdown();
    if (thread_.joinable()) {
      thread_.join();
    } else {
      serve();  // never started: the queue is emptied here
    }
  }

 private:
  static constexpr int kAsked = 16;

  // A step of a call, as a queue's tag: ok is the queue's word on it.
  class Tag {
   public:
    virtual ~Tag() = default;
    // Arrived (ok) or answered: true when the call is now to be run.
    virtual bool Proceed(bool ok) = 0;
    virtual CollectionCall Work() = 0;
    virtual void Answer(const grpc::Status& status) = 0;
  };

  // One call: asked for, run, answered, gone. Each call asked for asks for
  // the next one as soon as it arrives.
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

    bool Proceed(bool ok) override {
      if (!arrived_ && ok) {
        arrived_ = true;
        if (!owner_->stopped_) new Call(owner_, request_, handler_);
        return true;
      }
      // Answered, or never came (the server is stopping).
      delete this;
      return false;
    }

    CollectionCall Work() override {
      return {&ctx_, [this](store::Tx& tx, int64_t coll) { return handler_(tx, coll, req_, &resp_); }, {}};
    }

    void Answer(const grpc::Status& status) override { writer_.Finish(resp_, status, this); }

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

  void serve() {
    std::vector<Tag*> arrived;
    std::vector<CollectionCall> work;
    void* tag = nullptr;
    bool ok = false;
    while (cq_->Next(&tag, &ok)) {
      if (static_cast<Tag*>(tag)->Proceed(ok)) arrived.push_back(static_cast<Tag*>(tag));
      // Everything else the queue already holds joins this group.
      for (;;) {
        const auto got = cq_->AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC));
        if (got != grpc::CompletionQueue::GOT_EVENT) break;
        if (static_cast<Tag*>(tag)->Proceed(ok)) arrived.push_back(static_cast<Tag*>(tag));
      }
      if (arrived.empty()) continue;
      work.clear();
      for (Tag* t : arrived) work.push_back(t->Work());
      RunAllInCollection(*state_, work);
      {
        std::lock_guard<std::mutex> l(answer_mu_);
        for (size_t i = 0; i < arrived.size(); ++i) {
          if (answering_) {
            arrived[i]->Answer(work[i].status);
          } else {
            delete arrived[i];
          }
        }
      }
      arrived.clear();
    }
  }

  ServerState* state_;
  pipeline::Store::AsyncService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> cq_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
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
