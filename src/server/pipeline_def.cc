#include "server/pipeline_def.h"

#include "absl/strings/str_cat.h"
#include "server/codes.h"
#include "server/condition.h"
#include "util/go_format.h"

namespace ostcli::server {
namespace {

std::string stepName(const pipeline::StepConfig& s, int group, int index) {
  return absl::StrCat(group == pipeline::PRE_STEP ? "pre-step " : "post-step ", index + 1, " (",
                      util::Quote(s.identifier()), ")");
}

}  // namespace

Status ValidatePipeline(const pipeline::Pipeline& p) {
  const auto type = p.pipeline().type();
  if (type != pipeline::QUERY_PIPELINE && type != pipeline::RECORD_PIPELINE) {
    return InvalidArgument("pipeline type must be QUERY_PIPELINE or RECORD_PIPELINE");
  }
  if (p.pipeline().identifier().name().empty()) return InvalidArgument("pipeline name is required");
  if (p.pipeline().identifier().version().empty()) return InvalidArgument("pipeline version is required");
  const PipelineKind kind = type == pipeline::QUERY_PIPELINE ? PipelineKind::kQuery : PipelineKind::kRecord;
  for (const pipeline::StepConfigs& group : p.steps()) {
    if (group.step_type() != pipeline::PRE_STEP && group.step_type() != pipeline::POST_STEP) {
      return InvalidArgument(absl::StrCat("unknown step type: ", pipeline::StepType_Name(group.step_type())));
    }
    const StepGroup g = group.step_type() == pipeline::PRE_STEP ? StepGroup::kPre : StepGroup::kPost;
    for (int i = 0; i < group.steps_size(); ++i) {
      const pipeline::StepConfig& s = group.steps(i);
      const std::string where = stepName(s, group.step_type(), i);
      const StepTemplate* t = FindTemplate(kind, s.identifier());
      if (t == nullptr) {
        return InvalidArgument(absl::StrCat(where, ": unknown step template ", util::Quote(s.identifier()),
                                            " for ", pipeline::Type_Name(type)));
      }
      if (!t->In(g)) {
        return InvalidArgument(absl::StrCat(where, ": step template ", util::Quote(s.identifier()), " is not a ",
                                            g == StepGroup::kPre ? "pre-step" : "post-step"));
      }
      for (const auto& [param, _] : s.parameter_configs()) {
        if (!t->Param(param)) {
          return InvalidArgument(absl::StrCat(where, ": unknown parameter ", util::Quote(param)));
        }
      }
      for (const auto& [name, _] : s.constant_configs()) {
        if (!t->Binds(name)) {
          return InvalidArgument(absl::StrCat(where, ": unknown parameter or constant ", util::Quote(name)));
        }
      }
      auto cond = Condition::Parse(s.condition());
      if (!cond.ok()) return InvalidArgument(absl::StrCat(where, ": ", cond.error().Text()));
    }
  }
  return Ok();
}

Result<pipeline::Pipeline> LoadPipeline(store::Tx& tx, int64_t coll, int type, std::string_view name,
                                        std::string_view version) {
  if (name.empty()) return InvalidArgument("pipeline name is required");
  std::string v(version);
  if (v.empty()) {
    OSTCLI_TRY(auto def, tx.DefaultVersion(coll, type, name));
    if (!def) {
      return NotFound(absl::StrCat("pipeline ", util::Quote(name), " not found"));
    }
    v = *def;
  }
  OSTCLI_TRY(auto p, tx.FindPipeline(coll, type, name, v));
  if (!p) {
    return NotFound(absl::StrCat("pipeline ", util::Quote(name), " version ", util::Quote(v), " not found"));
  }
  return std::move(*p);
}

const std::string* StepParams::Constant(std::string_view identifier) const {
  auto it = cfg_.constant_configs().find(std::string(identifier));
  if (it == cfg_.constant_configs().end()) return nullptr;
  const std::string* last = nullptr;
  for (const auto& c : it->second.configs()) {
    if (c.config_case() == pipeline::StepConfig::ConstantConfigs::ConstantConfig::kSetValue) last = &c.set_value();
  }
  return last;
}

std::string StepParams::VariableName(std::string_view identifier) const {
  auto it = cfg_.parameter_configs().find(std::string(identifier));
  if (it != cfg_.parameter_configs().end()) {
    for (auto c = it->second.configs().rbegin(); c != it->second.configs().rend(); ++c) {
      if (c->config_case() == pipeline::StepConfig::ParameterConfigs::ParameterConfig::kSetName) {
        return c->set_name();
      }
    }
  }
  const ParamDoc* doc = tmpl_.Param(identifier);
  return std::string(doc ? doc->name : identifier);
}

std::string StepParams::Get(std::string_view identifier) const {
  if (const std::string* k = Constant(identifier)) return *k;
  auto var = vars_.find(VariableName(identifier));
  if (var != vars_.end()) return var->second;
  auto it = cfg_.parameter_configs().find(std::string(identifier));
  if (it != cfg_.parameter_configs().end()) {
    for (auto c = it->second.configs().rbegin(); c != it->second.configs().rend(); ++c) {
      if (c->config_case() == pipeline::StepConfig::ParameterConfigs::ParameterConfig::kSetDefaultValue) {
        return c->set_default_value();
      }
    }
  }
  const ParamDoc* doc = tmpl_.Param(identifier);
  return std::string(doc ? doc->default_value : "");
}

}  // namespace ostcli::server
