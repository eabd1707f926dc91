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
// ostrel.pipeline.v2.Store (record pipelines).
std::unique_ptr<grpc::Service> NewPipelineStoreService(ServerState* state);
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
