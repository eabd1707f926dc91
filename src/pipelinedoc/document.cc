/*
 * Converts a pipeline to its legacy form, copying the descriptive fields and splitting each step's
 * bindings into constants and parameters.
 */
#include "pipelinedoc/document.h"

namespace ostcli::pipelinedoc {
namespace {

LegacyStep legacyStep(const Step& s) {
  LegacyStep out;
  out.id = s.id;
  out.title = s.title;
  out.description = s.description;
  out.condition = s.condition;
  out.annotations = s.annotations;
  out.consts = s.consts;
  for (const auto& [name, binding] : s.params) {
    // A constant binding moves to consts, replacing what consts gave under
    // the same name.
    if (!binding.const_value.empty()) {
      // const_value is tested first, so it wins when both constant fields are set.
      out.consts[name] = {ConstValue{binding.const_value}};
    } else if (!binding.constant.empty()) {
      out.consts[name] = {ConstValue{binding.constant}};
    } else {
      // An empty string counts as unset, so a binding reaches this branch only when both constant
      // fields are empty.
      out.params[name] = {LegacyParam{binding.bind, binding.description, binding.default_value}};
    }
  }
  return out;
}

void appendLegacy(const std::vector<Step>& steps, std::vector<LegacyStep>* out) {
  for (const Step& s : steps) out->push_back(legacyStep(s));
}

}  // namespace

LegacyPipeline Pipeline::Legacy() const {
  LegacyPipeline out;
  out.type = type;
  out.name = name;
  out.version = version;
  out.title = title;
  out.description = description;
  // Appending keeps what is already there, so the call order puts pre_steps ahead of the
  // kebab-case ones.
  appendLegacy(pre_steps, &out.pre_steps);
  appendLegacy(kebab_case_pre_steps, &out.pre_steps);
  appendLegacy(post_steps, &out.post_steps);
  appendLegacy(kebab_case_post_steps, &out.post_steps);
  return out;
}

}  // namespace ostcli::pipelinedoc
