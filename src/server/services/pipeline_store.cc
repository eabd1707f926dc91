// ostrel.pipeline.v2.Store: records created or replaced through a record
// pipeline.
#include <cmath>

#include "ostrel/pipeline/v2/record.grpc.pb.h"
#include "absl/strings/str_cat.h"
#include "server/codes.h"
#include "server/pipeline_def.h"
#include "server/record_steps.h"
#include "server/records.h"
#include "server/services/services.h"
#include "util/go_format.h"

namespace ostcli::server {
namespace {

namespace engine = ::ostrel::engine::v2;
namespace pipeline = ::ostrel::pipeline::v2;
namespace pb = ::google::protobuf;

// The request's values as variables: texts as they are, numbers in their
// shortest form, booleans as true/false, null as "". Lists and structs
// have no text form here.
Result<Variables> variablesOf(const pb::Struct& s) {
  Variables vars;
  for (const auto& [k, v] : s.fields()) {
    switch (v.kind_case()) {
      case pb::Value::kStringValue:
        vars[k] = v.string_value();
        break;
      case pb::Value::kNumberValue:
        vars[k] = util::FormatFloat(v.number_value(), 64);
        break;
      case pb::Value::kBoolValue:
        vars[k] = v.bool_value() ? "true" : "false";
        break;
      case pb::Value::kNullValue:
        vars[k] = "";
        break;
      default:
        return InvalidArgument(absl::StrCat("value ", util::Quote(k), " must be a string"));
    }
  }
  return vars;
}

void structOf(const Variables& vars, pb::Struct* out) {
  for (const auto& [k, v] : vars) (*out->mutable_fields())[k].set_string_value(v);
}

// Runs a record pipeline around storing record: pre-steps, store, post-steps.
// Returns the stored key: the key's field when a key was given, else `_id`.
Status runRecordPipeline(store::Tx& tx, int64_t coll, const pipeline::Identifier& id, const pb::Struct& values,
                         const engine::Key* key, const engine::Record& in, pipeline::Identifier* out_id,
                         pb::Struct* out_values, engine::Key* out_key) {
  OSTCLI_TRY(pipeline::Pipeline p, LoadPipeline(tx, coll, pipeline::RECORD_PIPELINE, id.name(), id.version()));
  OSTCLI_TRY(Variables vars, variablesOf(values));
  engine::Record record = in;
  OSTCLI_RETURN_IF_ERROR(RunRecordSteps(tx, coll, p, pipeline::PRE_STEP, &vars, &record));
  OSTCLI_TRY(store::StoredRecord stored, StoreRecord(tx, coll, std::move(record), key));
  OSTCLI_RETURN_IF_ERROR(RunRecordSteps(tx, coll, p, pipeline::POST_STEP, &vars, &stored.record));
  *out_id = p.pipeline().identifier();
  structOf(vars, out_values);
  const std::string field = key ? key->field() : "_id";
  out_key->set_field(field);
  auto it = stored.record.values().find(field);
  if (it != stored.record.values().end()) *out_key->mutable_value() = it->second;
  return Ok();
}

class PipelineStore final : public pipeline::Store::Service {
 public:
  explicit PipelineStore(ServerState* state) : state_(state) {}

  grpc::Status CreateRecord(grpc::ServerContext* ctx, const pipeline::CreateRecordRequest* req,
                            pipeline::CreateRecordResponse* resp) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      return runRecordPipeline(tx, coll, req->pipeline(), req->values(), nullptr, req->record(),
                               resp->mutable_pipeline(), resp->mutable_values(), resp->mutable_key());
    });
  }

  grpc::Status ReplaceRecord(grpc::ServerContext* ctx, const pipeline::ReplaceRecordRequest* req,
                             pipeline::ReplaceRecordResponse* resp) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      const engine::Key* key = req->has_key() && !req->key().field().empty() ? &req->key() : nullptr;
      return runRecordPipeline(tx, coll, req->pipeline(), req->values(), key, req->record(),
                               resp->mutable_pipeline(), resp->mutable_values(), resp->mutable_key());
    });
  }

 private:
  ServerState* state_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewPipelineStoreService(ServerState* state) {
  return std::make_unique<PipelineStore>(state);
}

}  // namespace ostcli::server
