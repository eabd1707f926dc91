#pragma once
// Stored pipelines: checking a pipeline against the step-template
// catalogue, finding the version a request means, and reading a step's
// parameters during a run.
//
// Thread rule: functions of one call; StepParams belongs to one step run.

#include <string>
#include <string_view>

#include "ostrel/pipeline/v2/admin.pb.h"
#include "server/catalogue.h"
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

// The stored pipeline (type, name, version); an empty version means the
// name's default version. InvalidArgument without a name, NotFound when
// there is no such pipeline.
Result<pipeline::Pipeline> LoadPipeline(store::Tx& tx, int64_t coll, int type, std::string_view name,
                                        std::string_view version);

// The parameters of one step in a run.
class StepParams {
 public:
  StepParams(const StepTemplate& tmpl, const pipeline::StepConfig& cfg, const Variables& vars)
      : tmpl_(tmpl), cfg_(cfg), vars_(vars) {}

  // A constant of the step, else the bound variable when present, else the
  // step's default, else the template's default.
  std::string Get(std::string_view identifier) const;
  // The variable the parameter reads or writes: its binding, else the
  // template's name for it.
  std::string VariableName(std::string_view identifier) const;
  // The constant the step fixes for identifier, if any.
  const std::string* Constant(std::string_view identifier) const;

 private:
  const StepTemplate& tmpl_;
  const pipeline::StepConfig& cfg_;
  const Variables& vars_;
};

}  // namespace ostcli::server
