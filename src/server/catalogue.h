#pragma once
// The step templates that pipelines may use, with the documentation that
// `pipeline steps` and `pipeline step` show.
//
// A template belongs to one or both pipeline kinds and to one or both step
// groups. Its parameters are named by identifier: a step binds an input or
// an output to a variable (by default the variable of the parameter's
// name), gives it a default, or fixes it with a constant.
//
// Thread rule: the catalogue is constant data.

#include <string_view>
#include <vector>

namespace ostcli::server {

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

  bool In(PipelineKind kind) const { return kind == PipelineKind::kQuery ? query : record; }
  bool In(StepGroup group) const { return group == StepGroup::kPre ? pre : post; }
  // The input, output or constant of that identifier, if the template has it.
  const ParamDoc* Param(std::string_view identifier) const;
  bool Binds(std::string_view identifier) const;
};

// Every template, in the order listings show them.
const std::vector<StepTemplate>& Catalogue();

// The template of that id usable in that kind of pipeline (any group), or
// null.
const StepTemplate* FindTemplate(PipelineKind kind, std::string_view id);

}  // namespace ostcli::server
