// ostrel.pipeline.v2.Query, ostrel.int.pipeline.v2.Experiment,
// ostrel.interaction.v2.Interaction, ostrel.int.engine.query.v2.Query and
// ostrel.int.engine.record.v2.Score.
#include "ostrel/int/engine/query/v2/query.grpc.pb.h"
#include "ostrel/int/engine/record/v2/record.grpc.pb.h"
#include "ostrel/int/pipeline/v2/experiment.grpc.pb.h"
#include "ostrel/interaction/v2/interaction.grpc.pb.h"
#include "ostrel/pipeline/v2/query.grpc.pb.h"
#include "server/services/services.h"

namespace ostcli::server {

// The generated base class answers its methods with UNIMPLEMENTED, so a service built this way
// registers normally but refuses its calls. The same holds for the other factories here.
std::unique_ptr<grpc::Service> NewQueryService(ServerState*) {
  return std::make_unique<::ostrel::pipeline::v2::Query::Service>();
}
std::unique_ptr<grpc::Service> NewExperimentService(ServerState*) {
  return std::make_unique<::ostrel::int_::pipeline::v2::Experiment::Service>();
}
std::unique_ptr<grpc::Service> NewInteractionService(ServerState*) {
  return std::make_unique<::ostrel::interaction::v2::Interaction::Service>();
}
// The parameter is there to match the declaration in services.h. It stays unnamed because the
// returned object keeps no link to the state.
std::unique_ptr<grpc::Service> NewEngineQueryService(ServerState*) {
  return std::make_unique<::ostrel::int_::engine::query::v2::Query::Service>();
}
std::unique_ptr<grpc::Service> NewScoreService(ServerState*) {
  return std::make_unique<::ostrel::int_::engine::record::v2::Score::Service>();
}

}  // namespace ostcli::server
