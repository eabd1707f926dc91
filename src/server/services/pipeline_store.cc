// ostrel.pipeline.v2.Store: records created or replaced through a record
// pipeline.
#include <cmath>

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

// The same calls through gRPC's callback API: the store's writer answers
// each call when its group has committed, so that no thread waits per call.
class AsyncPipelineStore final : public pipeline::Store::CallbackService {
 public:
  explicit AsyncPipelineStore(ServerState* state) : state_(state) {}

  grpc::ServerUnaryReactor* CreateRecord(grpc::CallbackServerContext* ctx, const pipeline::CreateRecordRequest* req,
                                         pipeline::CreateRecordResponse* resp) override {
    return submit(ctx, [req, resp](store::Tx& tx, int64_t coll) { return createRecord(tx, coll, *req, resp); });
  }

  grpc::ServerUnaryReactor* ReplaceRecord(grpc::CallbackServerContext* ctx,
                                          const pipeline::ReplaceRecordRequest* req,
                                          pipeline::ReplaceRecordResponse* resp) override {
    return submit(ctx, [req, resp](store::Tx& tx, int64_t coll) { return replaceRecord(tx, coll, *req, resp); });
  }

 private:
  grpc::ServerUnaryReactor* submit(grpc::CallbackServerContext* ctx,
                                   std::function<Status(store::Tx&, int64_t coll)> fn) {
    auto* reactor = ctx->DefaultReactor();
    SubmitInCollection(ctx, *state_, std::move(fn), [reactor](grpc::Status s) { reactor->Finish(s); });
    return reactor;
  }

  ServerState* state_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewPipelineStoreService(ServerState* state) {
  if (state->async_writes) return std::make_unique<AsyncPipelineStore>(state);
  return std::make_unique<PipelineStore>(state);
}

}  // namespace ostcli::server
