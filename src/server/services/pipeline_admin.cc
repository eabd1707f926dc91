// ostrel.pipeline.v2.PipelineAdmin: named, versioned pipelines of a
// collection and their default versions.
#include <chrono>

#include "ostrel/pipeline/v2/admin.grpc.pb.h"
#include "absl/strings/str_cat.h"
#include "server/codes.h"
#include "server/pipeline_def.h"
#include "server/services/services.h"
#include "util/go_format.h"

namespace ostcli::server {
namespace {

namespace pipeline = ::ostrel::pipeline::v2;

// Manages the pipelines of a collection, identified by type, name and version, along with two
// kinds of default: a default version for each type and name, and a default pipeline for each type
// in the collection. Creating the first version of a name makes it the default, and deleting the
// default version promotes another or clears the entry, so the calls together keep that default
// pointing at an existing version. Calls that accept an empty version resolve it through
// LoadPipeline and answer with the identity of what was loaded. The type check here comes before
// such loads, since a protobuf enum can also be unset or unknown.
Status requireType(int type) {
  if (type != pipeline::QUERY_PIPELINE && type != pipeline::RECORD_PIPELINE) {
    return InvalidArgument("pipeline type must be QUERY_PIPELINE or RECORD_PIPELINE");
  }
  return Ok();
}

// Copies type, name and version from the loaded pipeline and not from the request, so the caller
// learns the actual version even if it sent none.
void setIdentity(const pipeline::Pipeline& p, pipeline::TypeIdentifier* out) { *out = p.pipeline(); }

class PipelineAdmin final : public pipeline::PipelineAdmin::Service {
 public:
  explicit PipelineAdmin(ServerState* state) : state_(state) {}

  grpc::Status CreatePipeline(grpc::ServerContext* ctx, const pipeline::CreatePipelineRequest* req,
                              pipeline::CreatePipelineResponse*) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      // A copy, because the request is const and the creation time is set here.
      pipeline::Pipeline p = req->pipeline();
      OSTCLI_RETURN_IF_ERROR(ValidatePipeline(p));
      auto now = std::chrono::system_clock::now().time_since_epoch();
      auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
      // Overwrites a creation time sent by the client. The nanoseconds since the epoch are split
      // in two: 2,000,000,005 gives 2 seconds and 5 nanos.
      p.mutable_create_time()->set_seconds(nanos / 1000000000);
      p.mutable_create_time()->set_nanos(static_cast<int32_t>(nanos % 1000000000));
      OSTCLI_RETURN_IF_ERROR(tx.InsertPipeline(coll, p));
      const auto& id = p.pipeline().identifier();
      OSTCLI_TRY(auto def, tx.DefaultVersion(coll, p.pipeline().type(), id.name()));
      // Just the first version of a name becomes its default this way. After creating v1 and then
      // v2, the default is still v1 until SetDefaultPipeline moves it or v1 is deleted.
      if (!def) OSTCLI_RETURN_IF_ERROR(tx.SetDefaultVersion(coll, p.pipeline().type(), id.name(), id.version()));
      return Ok();
    });
  }

  grpc::Status ListPipelines(grpc::ServerContext* ctx, const pipeline::ListPipelinesRequest* req,
                             pipeline::ListPipelinesResponse* resp) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      OSTCLI_TRY(int size, PageSize(*state_, req->page_size()));
      OSTCLI_TRY(int64_t offset, PageToken(req->page_token()));
      const auto& id = req->pipeline().identifier();
      // Type, name and version go to the store as sent, with no type check, unlike in the calls
      // below. One entry beyond the page is requested to find out whether more follow.
      OSTCLI_TRY(auto list, tx.ListPipelines(coll, req->pipeline().type(), id.name(), id.version(), offset, size + 1));
      bool more = static_cast<int>(list.size()) > size;
      if (more) list.resize(size);
      for (auto& p : list) *resp->add_pipelines() = std::move(p);
      // The token is a position: with an offset of 20 and a size of 10, eleven entries give the
      // token 30.
      if (more) resp->set_next_page_token(std::to_string(offset + size));
      return Ok();
    });
  }

  grpc::Status GetPipeline(grpc::ServerContext* ctx, const pipeline::GetPipelineRequest* req,
                           pipeline::GetPipelineResponse* resp) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      const auto& t = req->pipeline();
      OSTCLI_RETURN_IF_ERROR(requireType(t.type()));
      OSTCLI_TRY(*resp->mutable_pipeline(),
                 LoadPipeline(tx, coll, t.type(), t.identifier().name(), t.identifier().version()));
      return Ok();
    });
  }

  grpc::Status SetDefaultPipeline(grpc::ServerContext* ctx, const pipeline::SetDefaultPipelineRequest* req,
                                  pipeline::SetDefaultPipelineResponse*) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      const auto& t = req->pipeline();
      OSTCLI_RETURN_IF_ERROR(requireType(t.type()));
      // An empty version elsewhere stands for the name's default, so here it would not say which
      // version to make the default.
      if (t.identifier().version().empty()) return InvalidArgument("pipeline version is required");
      // Loaded just to fail if this version cannot be found; otherwise the default could name a
      // version that does not exist.
      OSTCLI_TRY(auto p, LoadPipeline(tx, coll, t.type(), t.identifier().name(), t.identifier().version()));
      (void)p;
      return tx.SetDefaultVersion(coll, t.type(), t.identifier().name(), t.identifier().version());
    });
  }

  grpc::Status GetDefaultPipeline(grpc::ServerContext* ctx, const pipeline::GetDefaultPipelineRequest* req,
                                  pipeline::GetDefaultPipelineResponse* resp) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      const auto& t = req->pipeline();
      OSTCLI_RETURN_IF_ERROR(requireType(t.type()));
      OSTCLI_TRY(auto p, LoadPipeline(tx, coll, t.type(), t.identifier().name(), t.identifier().version()));
      setIdentity(p, resp->mutable_pipeline());
      *resp->mutable_create_time() = p.create_time();
      return Ok();
    });
  }

  grpc::Status SetCollectionDefaultPipeline(grpc::ServerContext* ctx,
                                            const pipeline::SetCollectionDefaultPipelineRequest* req,
                                            pipeline::SetCollectionDefaultPipelineResponse*) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      const auto& t = req->pipeline();
      OSTCLI_RETURN_IF_ERROR(requireType(t.type()));
      // Confirms that the name and version resolve at this moment. What gets stored is the version
      // from the request, not the one in p.
      OSTCLI_TRY(auto p, LoadPipeline(tx, coll, t.type(), t.identifier().name(), t.identifier().version()));
      (void)p;
      // An empty version keeps following the name's default version.
      return tx.SetCollectionDefault(coll, t.type(), t.identifier().name(), t.identifier().version());
    });
  }

  grpc::Status GetCollectionDefaultPipeline(grpc::ServerContext* ctx,
                                            const pipeline::GetCollectionDefaultPipelineRequest* req,
                                            pipeline::GetCollectionDefaultPipelineResponse* resp) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      OSTCLI_RETURN_IF_ERROR(requireType(req->type()));
      OSTCLI_TRY(auto def, tx.CollectionDefault(coll, req->type()));
      if (!def) {
        return NotFound(absl::StrCat("no default ", pipeline::Type_Name(req->type()), " for the collection"));
      }
      // The stored pair is name and version. An empty version is resolved again on each call, so
      // the answer changes when the name's default version moves.
      OSTCLI_TRY(auto p, LoadPipeline(tx, coll, req->type(), def->first, def->second));
      setIdentity(p, resp->mutable_pipeline());
      *resp->mutable_create_time() = p.create_time();
      return Ok();
    });
  }

  grpc::Status DeletePipeline(grpc::ServerContext* ctx, const pipeline::DeletePipelineRequest* req,
                              pipeline::DeletePipelineResponse*) override {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      OSTCLI_RETURN_IF_ERROR(requireType(req->type()));
      const std::string& name = req->pipeline().name();
      OSTCLI_TRY(auto p, LoadPipeline(tx, coll, req->type(), name, req->pipeline().version()));
      // The request's version may be empty, so the resolved one is copied here. Both the deletion
      // and the comparison with the default need the actual version.
      const std::string version = p.pipeline().identifier().version();
      // The result can be ignored because the load above has just found this version in the same
      // transaction.
      OSTCLI_TRY(bool deleted, tx.DeletePipeline(coll, req->type(), name, version));
      (void)deleted;
      OSTCLI_TRY(auto def, tx.DefaultVersion(coll, req->type(), name));
      // Deleting any other version leaves the default alone. This step must follow the deletion:
      // while the version was still listed, it could be chosen as its own successor.
      if (def && *def == version) {
        // The oldest remaining version becomes the default, so that a name
        // with versions always has one.
        OSTCLI_TRY(auto rest, tx.ListPipelines(coll, req->type(), name, "", 0, 1));
        // With no version left the default entry is removed, so the next version created under
        // this name becomes the default again. If v1 was the default and v2 remains, v2 takes
        // over.
        if (rest.empty()) {
          OSTCLI_RETURN_IF_ERROR(tx.ClearDefaultVersion(coll, req->type(), name));
        } else {
          OSTCLI_RETURN_IF_ERROR(
              tx.SetDefaultVersion(coll, req->type(), name, rest.front().pipeline().identifier().version()));
        }
      }
      return Ok();
    });
  }

 private:
  // Not owned, and the only member, so nothing is remembered from one call to the next.
  ServerState* state_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewPipelineAdminService(ServerState* state) {
  return std::make_unique<PipelineAdmin>(state);
}

}  // namespace ostcli::server
