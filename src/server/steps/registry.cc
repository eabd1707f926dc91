/*
 * Keeps one process-wide list of step templates and runs the steps of a pipeline against it.
 * RunSteps walks the step groups of the requested type, looks up each step by pipeline kind and
 * identifier, tests its condition and hands the template's function a StepRun. That function reads
 * its arguments through StepParams, which resolves them from the step's config, the variables and
 * the template's defaults. The steps of a run share one variable map, so what one step writes is
 * seen by the conditions and parameters of later ones.
 */
#include "server/steps/registry.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "server/codes.h"
#include "server/steps/condition.h"
#include "util/go_format.h"

namespace ostcli::server {
namespace {

namespace pipeline = ::ostrel::pipeline::v2;

// With `param` bound to the variable `lang` and `value` fixed as "en", this stores vars["lang"] =
// "en", replacing an earlier value. A constant `param` names the target directly and wins over a
// binding.
Status setParamValue(StepRun& r) {
  const std::string* fixed = r.params.Constant("param");
  std::string target = fixed ? *fixed : r.params.VariableName("param");
  r.vars[target] = r.params.Get("value");
  return Ok();
}

std::vector<StepTemplate> build() {
  std::vector<StepTemplate> c;
  c.push_back({
      .id = "set-param-value",
      .query = true,
      .record = true,
      .pre = true,
      .post = true,
      .title = "Set a parameter value",
      .description = "Sets the variable that `param` is bound to to `value`. With a condition such as `!lang` it "
                     "supplies a value the caller did not give.",
      .inputs = {{"param", "param", "string", "The variable to set: bind this parameter to the variable's name.", ""},
                 {"value", "value", "string", "The value to store in the variable.", ""}},
      .run = setParamValue,
  });
  // Training rows serve both kinds; they keep their place among the rows
  // of their kind (record post-steps before the query rows, the query
  // post-step last).
  std::vector<StepTemplate> training = TrainingFamily();
  for (auto& t : RecordFamily()) c.push_back(std::move(t));
  for (auto& t : training) {
    // Copied, not moved: the second training loop goes over the same vector again.
    if (t.record) c.push_back(t);
  }
  for (auto& t : QueryFamily()) c.push_back(std::move(t));
  for (auto& t : training) {
    if (!t.record) c.push_back(t);
  }
  return c;
}

}  // namespace

const ParamDoc* StepTemplate::Param(std::string_view identifier) const {
  for (const auto* list : {&inputs, &outputs}) {
    for (const ParamDoc& p : *list) {
      if (p.identifier == identifier) return &p;
    }
  }
  return nullptr;
}

bool StepTemplate::Binds(std::string_view identifier) const {
  return Param(identifier) != nullptr ||
         std::any_of(constants.begin(), constants.end(), [&](const ConstantDoc& k) { return k.name == identifier; });
}

const std::vector<StepTemplate>& Catalogue() {
  // Built once, on first use, and never freed, so the pointers FindTemplate returns stay valid
  // until the process ends.
  static const std::vector<StepTemplate>* catalogue = new std::vector<StepTemplate>(build());
  return *catalogue;
}

const StepTemplate* FindTemplate(PipelineKind kind, std::string_view id) {
  for (const StepTemplate& t : Catalogue()) {
    if (t.id == id && t.In(kind)) return &t;
  }
  return nullptr;
}

std::vector<std::string> CommaList(const std::string& s) {
  // StrSplit would turn "" into one empty name, so the empty string is answered first.
  if (s.empty()) return {};
  return absl::StrSplit(s, ',');
}

Status RunSteps(const pipeline::Pipeline& p, pipeline::StepType group, Variables* vars, const StepTarget& target) {
  const PipelineKind kind =
      p.pipeline().type() == pipeline::QUERY_PIPELINE ? PipelineKind::kQuery : PipelineKind::kRecord;
  for (const auto& g : p.steps()) {
    if (g.step_type() != group) continue;
    for (const auto& step : g.steps()) {
      const StepTemplate* t = FindTemplate(kind, step.identifier());
      if (t == nullptr) {
        // Checked when the pipeline was created; a catalogue that lost a
        // template must not run a pipeline half-way.
        return InvalidArgument(absl::StrCat("unknown step template ", ShortQuote(step.identifier())));
      }
      OSTCLI_TRY(Condition cond, Condition::Parse(step.condition()));
      // Tested just before its own step, not for the whole group up front, so an earlier step can
      // switch a later one on or off.
      if (!cond.Holds(*vars)) continue;
      if (t->run == nullptr) continue;
      StepParams params(*t, step, *vars);
      StepRun run{params, *vars, target.tx, target.coll, target.store, target.record, target.plan};
      // The first failure ends the run; what earlier steps wrote to vars stays there.
      OSTCLI_RETURN_IF_ERROR(t->run(run));
    }
  }
  return Ok();
}

// When several configs set a value, the last one wins. The pointer leads into the step's config
// and must not outlive it. A constant set to "" is still a constant: the result is then non-null.
const std::string* StepParams::Constant(std::string_view identifier) const {
  auto it = cfg_.constant_configs().find(std::string(identifier));
  if (it == cfg_.constant_configs().end()) return nullptr;
  const std::string* last = nullptr;
  for (const auto& c : it->second.configs()) {
    if (c.config_case() == pipeline::StepConfig::ConstantConfigs::ConstantConfig::kSetValue) last = &c.set_value();
  }
  return last;
}

// Searched from the back, so the last name set wins. Without one, the template's name applies:
// `text` of train-autocomplete reads the variable `q`.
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
  // Presence decides, not content: a variable that holds "" is returned as it is and keeps the
  // defaults from applying.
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
