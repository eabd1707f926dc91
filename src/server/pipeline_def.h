#pragma once
// Stored pipelines: checking a pipeline against the step-template
// registry and finding the version a request means.
//
// Thread rule: functions of one call.

#include <memory>
#include <string>
#include <string_view>

#include "ostrel/pipeline/v2/admin.pb.h"
#include "server/steps/registry.h"
#include "server/store/store.h"
#include "server/variables.h"
#include "util/result.h"

namespace ostcli::server {

namespace pipeline = ::ostrel::pipeline::v2;

// InvalidArgument unless: the type is QUERY_PIPELINE or RECORD_PIPELINE,
// name and version are set, every step group is PRE_STEP or POST_STEP,
// every step names a template of the catalogue for the type and group and
// binds only that template's parameters and constants, and every condition
// parses.
Status ValidatePipeline(const pipeline::Pipeline& p);
// The same without the name and version, for pipelines that are run
// without being stored (experiments).
Status ValidateSteps(const pipeline::Pipeline& p);

// The stored pipeline (type, name, version); an empty version means the
// name's default version. InvalidArgument without a name, NotFound when
// there is no such pipeline.
Result<pipeline::Pipeline> LoadPipeline(store::Tx& tx, int64_t coll, int type, std::string_view name,
                                        std::string_view version);
// The same, shared with the write connection's cache (a record pipeline
// runs for every stored record).
Result<std::shared_ptr<const pipeline::Pipeline>> LoadSharedPipeline(store::Tx& tx, int64_t coll, int type,
                                                                     std::string_view name,
                                                                     std::string_view version);

}  // namespace ostcli::server
