#pragma once
// The step templates that pipelines may use: one registry row per template,
// holding the documentation `pipeline steps` and `pipeline step` show, the
// pipeline kinds and step groups it belongs to, and the function that runs
// it. The rows live beside their code, one file per family: record steps
// (record_steps.cc), query steps (query_steps.cc), training steps
// (training_steps.cc); set-param-value, usable everywhere, is here.
//
// A template's parameters are named by identifier: a step binds an input or
// an output to a variable (by default the variable of the parameter's
// name), gives it a default, or fixes it with a constant.
//
// Thread rule: the registry is constant data; a StepRun belongs to one
// call.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/engine/v2/record.pb.h"
#include "ostrel/pipeline/v2/admin.pb.h"
#include "server/store/store.h"
#include "server/variables.h"
#include "util/result.h"

namespace ostcli::server {

namespace search {
struct Plan;
}  // namespace search

// Numbered as the protocol's Type and StepType.
enum class PipelineKind { kQuery = 1, kRecord = 2 };
enum class StepGroup { kPre = 1, kPost = 2 };

struct ParamDoc {
  std::string_view identifier;  // the key a step binds
  std::string_view name;        // the variable it reads or writes by default
  std::string_view type;
  std::string_view description;
  std::string_view default_value;
};

struct ConstantDoc {
  std::string_view name;
  std::string_view type;
  std::string_view description;
  std::string_view value;
};

struct StepTemplate;

// The parameters of one step in a run.
class StepParams {
 public:
  StepParams(const StepTemplate& tmpl, const ::ostrel::pipeline::v2::StepConfig& cfg, const Variables& vars)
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
  const ::ostrel::pipeline::v2::StepConfig& cfg_;
  const Variables& vars_;
};

// What a step works on. Record steps get the record (pre-steps before it
// is stored, post-steps the stored record) inside the call's write
// transaction; query pre-steps get the search plan they build, inside the
// search's read transaction. Writes a search wants (train-autocomplete) go
// through store->Defer, never through tx.
struct StepRun {
  const StepParams& params;
  Variables& vars;
  store::Tx& tx;
  int64_t coll = 0;
  store::Store* store = nullptr;
  ::ostrel::engine::v2::Record* record = nullptr;  // record pipelines
  search::Plan* plan = nullptr;                    // query pre-steps
};

// A step that cannot do its work fails the run with InvalidArgument naming
// the step and the offending value.
using StepFn = Status (*)(StepRun& run);

struct StepTemplate {
  std::string_view id;
  bool query = false;   // in query pipelines
  bool record = false;  // in record pipelines
  bool pre = false;     // as a pre-step
  bool post = false;    // as a post-step
  std::string_view title;
  std::string_view description;
  std::vector<ParamDoc> inputs;
  std::vector<ParamDoc> outputs;
  std::vector<ConstantDoc> constants;
  StepFn run = nullptr;  // null: the step changes nothing here

  bool In(PipelineKind kind) const { return kind == PipelineKind::kQuery ? query : record; }
  bool In(StepGroup group) const { return group == StepGroup::kPre ? pre : post; }
  // The input or output of that identifier, if the template has it.
  const ParamDoc* Param(std::string_view identifier) const;
  bool Binds(std::string_view identifier) const;
};

// Every template, in the order listings show them.
const std::vector<StepTemplate>& Catalogue();

// The template of that id usable in that kind of pipeline (any group), or
// null.
const StepTemplate* FindTemplate(PipelineKind kind, std::string_view id);

// Comma-separated names as written: "" is no name, "a,,b" keeps the empty
// one (callers skip what they cannot use).
std::vector<std::string> CommaList(const std::string& s);

// Runs the steps of one group (PRE_STEP or POST_STEP) of a pipeline in
// order, each only when its condition holds. `base` supplies tx, coll,
// store, record and plan; its params and vars are per step.
struct StepTarget {
  store::Tx& tx;
  int64_t coll = 0;
  store::Store* store = nullptr;
  ::ostrel::engine::v2::Record* record = nullptr;
  search::Plan* plan = nullptr;
};
Status RunSteps(const ::ostrel::pipeline::v2::Pipeline& p, ::ostrel::pipeline::v2::StepType group,
                Variables* vars, const StepTarget& target);

// The rows of each family, in listing order.
std::vector<StepTemplate> RecordFamily();
std::vector<StepTemplate> TrainingFamily();
std::vector<StepTemplate> QueryFamily();

}  // namespace ostcli::server
