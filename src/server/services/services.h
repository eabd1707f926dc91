#pragma once
// The gRPC services of ostrel-local. Each is built on the shared
// ServerState and registered with the server builder.
//
// Thread rule: services are called concurrently by the gRPC server.

#include <memory>

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/service_type.h>

#include "server/services/call.h"

namespace ostcli::server {

// ostrel.engine.v2.Store and ostrel.engine.v2.Schema.
std::unique_ptr<grpc::Service> NewEngineStoreService(ServerState* state);
std::unique_ptr<grpc::Service> NewEngineSchemaService(ServerState* state);
// ostrel.pipeline.v2.PipelineAdmin and ostrel.pipeline.v2.Documentation.
std::unique_ptr<grpc::Service> NewPipelineAdminService(ServerState* state);
std::unique_ptr<grpc::Service> NewDocumentationService(ServerState* state);
// A service of gRPC's asynchronous API, with the completion queue and the
// threads that serve it.
class AsyncService {
 public:
  virtual ~AsyncService() = default;
  // Registers the service and makes its queue; before the server is built.
  virtual void Register(grpc::ServerBuilder& builder) = 0;
  // Starts serving; after the server is built.
  virtual void Start() = 0;
  // Stops serving; after the server's Shutdown, which waits for every call
  // under way to be answered.
  virtual void Stop() = 0;
};

// ostrel.pipeline.v2.Store (record pipelines): each call on the thread that
// handles it (the sync service), or taken together with the calls that
// arrived beside it and answered once their group has committed, all on
// the one thread of its queue (the async service).
std::unique_ptr<grpc::Service> NewPipelineStoreService(ServerState* state);
std::unique_ptr<AsyncService> NewAsyncPipelineStore(ServerState* state);
// ostrel.pipeline.v2.Query and ostrel.int.pipeline.v2.Experiment (query
// pipelines).
std::unique_ptr<grpc::Service> NewQueryService(ServerState* state);
std::unique_ptr<grpc::Service> NewExperimentService(ServerState* state);
// ostrel.interaction.v2.Interaction.
std::unique_ptr<grpc::Service> NewInteractionService(ServerState* state);
// ostrel.int.engine.query.v2.Query and ostrel.int.engine.record.v2.Score.
std::unique_ptr<grpc::Service> NewEngineQueryService(ServerState* state);
std::unique_ptr<grpc::Service> NewScoreService(ServerState* state);

}  // namespace ostcli::server
