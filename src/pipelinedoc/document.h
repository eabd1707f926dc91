#pragma once
// The pipeline document: what a user writes in a pipeline YAML file and
// what `pipeline get` and `schema generate-pipelines` write. A pipeline has
// a type ("query" or "record"), a name, a version, texts and two ordered
// lists of steps; each step names a step template of the service and binds
// the template's parameters to pipeline variables, defaults or constants.
//
// Each step list exists under two keys: the camel-case key of the current
// form (`preSteps`) and the hyphenated key of the legacy form
// (`pre-steps`). They are separate members; the service form uses the
// hyphenated list when it is non-empty, the legacy form joins them.
//
// The legacy document (LegacyPipeline) is the older layout that
// `pipeline get -output-format legacy` writes: bindings are lists of
// {name, description, defaultValue} and constants live under `consts`.
//
// Thread rule: plain values.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pipelinedoc/timestamp.h"

namespace ostcli::pipelinedoc {

// How one step parameter gets its value. Reading fills `constant` from
// either `const` or `constant` and leaves `const_value` empty; a binding
// built in code may set either.
struct ParamBinding {
  std::string bind;           // `bind`: the pipeline variable feeding it
  std::string description;    // `description`
  std::string default_value;  // `defaultValue`: used when the variable is absent
  std::string const_value;    // `const`: constant value (older key)
  std::string constant;       // `constant`: constant value
  std::string evaluate;       // `evaluate`: written when set, never read

  bool empty() const {
    return bind.empty() && description.empty() && default_value.empty() &&
           const_value.empty() && constant.empty() && evaluate.empty();
  }
  bool operator==(const ParamBinding&) const = default;
};

// One entry of a `consts` list: {value: text}.
struct ConstValue {
  std::string value;
  bool operator==(const ConstValue&) const = default;
};

// Parameter and constant maps, keyed by name. The writer puts the keys in
// natural order; the map order here is plain byte order.
using ParamMap = std::map<std::string, ParamBinding>;
using ConstMap = std::map<std::string, std::vector<ConstValue>>;

struct Step {
  std::string id;  // `id`: the step template; always written
  std::string title;
  std::string description;
  ParamMap params;
  ConstMap consts;
  std::string condition;  // the step runs only when this holds
  std::vector<std::string> annotations;

  bool operator==(const Step&) const = default;
};

struct LegacyPipeline;

struct Pipeline {
  std::string type;  // "query" or "record"
  std::string name;
  std::string version;
  std::string title;
  std::string description;
  std::optional<Timestamp> create_time;  // `createTime`
  bool collection_default = false;       // `collectionDefault`
  bool default_version = false;          // `defaultVersion`
  std::vector<Step> pre_steps;           // `preSteps`
  std::vector<Step> post_steps;          // `postSteps`
  std::vector<Step> kebab_case_pre_steps;   // `pre-steps`
  std::vector<Step> kebab_case_post_steps;  // `post-steps`

  // The legacy form: the camel-case then the hyphenated steps of each kind,
  // bound parameters as one-entry lists, constant parameters moved to
  // `consts`. createTime and the two flags are not carried.
  LegacyPipeline Legacy() const;

  bool operator==(const Pipeline&) const = default;
};

// A parameter of a legacy step: {name, description, defaultValue}.
struct LegacyParam {
  std::string name;
  std::string description;
  std::string default_value;
  bool operator==(const LegacyParam&) const = default;
};

struct LegacyStep {
  std::string id;
  std::string title;
  std::string description;
  std::map<std::string, std::vector<LegacyParam>> params;
  ConstMap consts;
  std::string condition;
  std::vector<std::string> annotations;
  bool operator==(const LegacyStep&) const = default;
};

struct LegacyPipeline {
  std::string type;
  std::string name;
  std::string version;
  std::string title;
  std::string description;
  std::vector<LegacyStep> pre_steps;   // `pre-steps`
  std::vector<LegacyStep> post_steps;  // `post-steps`
  bool operator==(const LegacyPipeline&) const = default;
};

}  // namespace ostcli::pipelinedoc
