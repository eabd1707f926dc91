/*
 * Converts pipeline documents to the service's protobuf message and back. Going out, the document
 * is written step by step into at most one pre-step and one post-step group; coming back, groups
 * are spread over the two camel-case lists and the separate parameter and constant maps of a step
 * merge into one binding map. Sending cannot fail and does not check its input, while reading
 * returns an error for an unusable step type or creation time. The order of entries inside a step
 * matters, because reading lets the last one win.
 */
#include "pipelinedoc/service_form.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "ostrel/pipeline/v2/admin.pb.h"

namespace ostcli::pipelinedoc {
namespace pb = ::ostrel::pipeline::v2;
namespace {

// The range google.protobuf.Timestamp allows: 0001-01-01T00:00:00Z up to,
// not including, 10000-01-01T00:00:00Z.
constexpr int64_t kMinSeconds = -62135596800;
// Exclusive limit: 253402300799 is the last second accepted.
constexpr int64_t kMaxSeconds = 253402300800;

// The compact text form of a Timestamp message, as validation errors show
// it: "seconds:-62135596801 nanos:5" (zero fields left out).
std::string timestampText(int64_t seconds, int32_t nanos) {
  std::string out;
  if (seconds != 0) absl::StrAppend(&out, "seconds:", seconds);
  // The separating space depends on seconds having been written, so nanos alone give "nanos:5"
  // with no leading space.
  if (nanos != 0) absl::StrAppend(&out, out.empty() ? "" : " ", "nanos:", nanos);
  return out;
}

}  // namespace

Result<Timestamp> ValidTimestamp(int64_t seconds, int32_t nanos) {
  std::string problem;
  // Seconds are tested before nanos, so a value wrong in both is reported by its seconds. Zero
  // seconds with zero nanos is valid, which means the parentheses in the error text are never
  // empty.
  if (seconds < kMinSeconds) {
    problem = "before 0001-01-01";
  } else if (seconds >= kMaxSeconds) {
    problem = "after 9999-12-31";
  } else if (nanos < 0 || nanos >= 1000000000) {
    problem = "has out-of-range nanos";
  }
  if (!problem.empty()) {
    return Error::New(
        absl::StrCat("proto: timestamp (", timestampText(seconds, nanos), ") ", problem));
  }
  return Timestamp{seconds, nanos, 0};
}

namespace {

// Groups are added only for non-empty lists, so a document without steps gives a message with no
// groups at all.
void addSteps(pb::StepType type, const std::vector<Step>& steps, pb::Pipeline* out) {
  if (steps.empty()) return;
  pb::StepConfigs* group = out->add_steps();
  group->set_step_type(type);
  for (const Step& s : steps) *group->add_steps() = ToV2Step(s);
}

std::string stepTypeName(int type) {
  // The enum field can hold a number that has no name; such a value is shown as digits, for
  // example "7".
  if (pb::StepType_IsValid(type)) return pb::StepType_Name(static_cast<pb::StepType>(type));
  return std::to_string(type);
}

}  // namespace

pb::StepConfig ToV2Step(const Step& step) {
  pb::StepConfig out;
  out.set_identifier(step.id);
  out.set_title(step.title);
  out.set_description(step.description);
  out.set_condition(step.condition);
  for (const std::string& a : step.annotations) out.add_annotations(a);
  auto& parameters = *out.mutable_parameter_configs();
  auto& constants = *out.mutable_constant_configs();
  for (const auto& [name, b] : step.params) {
    pb::StepConfig::ParameterConfigs configs;
    if (!b.bind.empty()) configs.add_configs()->set_set_name(b.bind);
    if (!b.description.empty()) configs.add_configs()->set_set_description(b.description);
    if (!b.default_value.empty()) configs.add_configs()->set_set_default_value(b.default_value);
    // A binding with nothing to send gets no map entry, so a parameter written as {} disappears
    // from the message.
    if (configs.configs_size() > 0) parameters[name] = std::move(configs);
    pb::StepConfig::ConstantConfigs values;
    // `const` goes in before `constant`. FromV2Step keeps the last value, so a binding with "old"
    // and "new" comes back as "new"; swapping these lines would change that.
    if (!b.const_value.empty()) values.add_configs()->set_set_value(b.const_value);
    if (!b.constant.empty()) values.add_configs()->set_set_value(b.constant);
    if (values.configs_size() > 0) constants[name] = std::move(values);
  }
  for (const auto& [name, list] : step.consts) {
    for (const ConstValue& v : list) {
      if (v.value.empty()) continue;
      // A fresh message for each value makes the assignment below replace rather than append: {a,
      // "", b} ends as b alone. A constant from a binding of the same name is replaced too, but a
      // list with only empty values leaves it in place.
      pb::StepConfig::ConstantConfigs values;
      values.add_configs()->set_set_value(v.value);
      constants[name] = std::move(values);
    }
  }
  return out;
}

pb::Pipeline ToV2(const Pipeline& doc) {
  pb::Pipeline out;
  pb::Type type = pb::TYPE_UNSPECIFIED;
  if (doc.type == "query") type = pb::QUERY_PIPELINE;
  if (doc.type == "record") type = pb::RECORD_PIPELINE;
  out.mutable_pipeline()->set_type(type);
  // Calling mutable_create_time() marks the field as present even when both numbers are zero, so
  // it must happen only for a document that has a time.
  if (doc.create_time) {
    out.mutable_create_time()->set_seconds(doc.create_time->seconds);
    out.mutable_create_time()->set_nanos(doc.create_time->nanos);
  }
  // The lists are never merged here: with both keys filled, the camel-case steps are not sent. The
  // choice for pre-steps does not affect the one for post-steps.
  const std::vector<Step>& pre =
      doc.kebab_case_pre_steps.empty() ? doc.pre_steps : doc.kebab_case_pre_steps;
  const std::vector<Step>& post =
      doc.kebab_case_post_steps.empty() ? doc.post_steps : doc.kebab_case_post_steps;
  addSteps(pb::PRE_STEP, pre, &out);
  addSteps(pb::POST_STEP, post, &out);
  out.mutable_pipeline()->mutable_identifier()->set_name(doc.name);
  out.mutable_pipeline()->mutable_identifier()->set_version(doc.version);
  out.set_description(doc.description);
  return out;
}

Step FromV2Step(const pb::StepConfig& step) {
  Step out;
  for (const auto& [name, configs] : step.parameter_configs()) {
    // operator[] creates the binding before any entry is read, so a name with no usable entries
    // survives as an empty binding.
    ParamBinding& b = out.params[name];
    for (const auto& c : configs.configs()) {
      switch (c.config_case()) {
        case pb::StepConfig::ParameterConfigs::ParameterConfig::kSetName:
          b.bind = c.set_name();
          break;
        case pb::StepConfig::ParameterConfigs::ParameterConfig::kSetDescription:
          b.description = c.set_description();
          break;
        case pb::StepConfig::ParameterConfigs::ParameterConfig::kSetDefaultValue:
          b.default_value = c.set_default_value();
          break;
        default:
          break;
      }
    }
  }
  for (const auto& [name, configs] : step.constant_configs()) {
    // This is the same map the parameters went into, so a name found in both ends as one binding
    // holding, say, bind "m" and constant "k".
    ParamBinding& b = out.params[name];
    for (const auto& c : configs.configs()) b.constant = c.set_value();
  }
  out.id = step.identifier();
  out.title = step.title();
  out.description = step.description();
  out.condition = step.condition();
  out.annotations.assign(step.annotations().begin(), step.annotations().end());
  return out;
}

Result<Pipeline> FromV2(const pb::Pipeline* msg) {
  Pipeline doc;
  if (msg == nullptr) return doc;
  switch (msg->pipeline().type()) {
    case pb::QUERY_PIPELINE: doc.type = "query"; break;
    case pb::RECORD_PIPELINE: doc.type = "record"; break;
    default: break;
  }
  for (const pb::StepConfigs& group : msg->steps()) {
    // Left unset on purpose: the default case returns, so the loop below runs only with a target.
    // Groups of one type may repeat or interleave, and their steps are appended in message order.
    std::vector<Step>* target;
    switch (group.step_type()) {
      case pb::PRE_STEP: target = &doc.pre_steps; break;
      case pb::POST_STEP: target = &doc.post_steps; break;
      default:
        return Error::Wrap(
            "could not convert v2 steps",
            Error::New(absl::StrCat("unknown step type: ", stepTypeName(group.step_type()))));
    }
    for (const pb::StepConfig& s : group.steps()) target->push_back(FromV2Step(s));
  }
  doc.name = msg->pipeline().identifier().name();
  doc.version = msg->pipeline().identifier().version();
  doc.description = msg->description();
  // Without this test an absent time would be read as zero seconds, a valid timestamp for 1970.
  if (msg->has_create_time()) {
    Result<Timestamp> t = ValidTimestamp(msg->create_time().seconds(), msg->create_time().nanos());
    if (!t.ok()) return Error::Wrap("could not parse create time", t.error());
    doc.create_time = *t;
  }
  return doc;
}

}  // namespace ostcli::pipelinedoc
