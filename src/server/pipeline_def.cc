/*
 * Checks pipelines against the step templates and the condition grammar, and fetches stored ones
 * by name and version. The checks stop at the first fault and report it with the step's place, so
 * an error says nothing about the steps after it. Lookups run inside the caller's transaction, and
 * one that finds nothing returns NotFound instead of an empty result.
 */
#include "server/pipeline_def.h"

#include "absl/strings/str_cat.h"
#include "server/codes.h"
#include "server/steps/condition.h"
#include "util/go_format.h"

namespace ostcli::server {
namespace {

// The index counts from 0 within its own group, the text from 1: index 1 of a POST_STEP group
// gives "post-step 2". Anything but PRE_STEP reads as a post-step, so the group's type must be
// checked first.
std::string stepName(const pipeline::StepConfig& s, int group, int index) {
  return absl::StrCat(group == pipeline::PRE_STEP ? "pre-step " : "post-step ", index + 1, " (",
                      ShortQuote(s.identifier()), ")");
}

}  // namespace

// Steps are checked first, so a pipeline with a bad step and no name reports the step.
Status ValidatePipeline(const pipeline::Pipeline& p) {
  OSTCLI_RETURN_IF_ERROR(ValidateSteps(p));
  if (p.pipeline().identifier().name().empty()) return InvalidArgument("pipeline name is required");
  if (p.pipeline().identifier().version().empty()) return InvalidArgument("pipeline version is required");
  return Ok();
}

Status ValidateSteps(const pipeline::Pipeline& p) {
  const auto type = p.pipeline().type();
  if (type != pipeline::QUERY_PIPELINE && type != pipeline::RECORD_PIPELINE) {
    return InvalidArgument("pipeline type must be QUERY_PIPELINE or RECORD_PIPELINE");
  }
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
        return InvalidArgument(absl::StrCat(where, ": unknown step template ", ShortQuote(s.identifier()),
                                            " for ", pipeline::Type_Name(type)));
      }
      if (!t->In(g)) {
        return InvalidArgument(absl::StrCat(where, ": step template ", ShortQuote(s.identifier()), " is not a ",
                                            g == StepGroup::kPre ? "pre-step" : "post-step"));
      }
      // Protobuf maps have no fixed order, so with two unknown names either may be the one
      // reported.
      for (const auto& [param, _] : s.parameter_configs()) {
        if (!t->Param(param)) {
          return InvalidArgument(absl::StrCat(where, ": unknown parameter ", ShortQuote(param)));
        }
      }
      for (const auto& [name, _] : s.constant_configs()) {
        if (!t->Binds(name)) {
          return InvalidArgument(absl::StrCat(where, ": unknown parameter or constant ", ShortQuote(name)));
        }
      }
      // The parsed condition is dropped: only its errors matter here, and RunRecordSteps parses
      // the text again when it reaches the step.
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
      return NotFound(absl::StrCat("pipeline ", ShortQuote(name), " not found"));
    }
    v = *def;
  }
  // v is the resolved version by now, so the error below names the default that was looked for
  // when the request gave none.
  OSTCLI_TRY(auto p, tx.FindPipeline(coll, type, name, v));
  if (!p) {
    return NotFound(absl::StrCat("pipeline ", ShortQuote(name), " version ", ShortQuote(v), " not found"));
  }
  return std::move(*p);
}

Result<std::shared_ptr<const pipeline::Pipeline>> LoadSharedPipeline(store::Tx& tx, int64_t coll, int type,
                                                                     std::string_view name,
                                                                     std::string_view version) {
  if (name.empty()) return InvalidArgument("pipeline name is required");
  // The version is passed on as given, even when empty. When nothing is found, LoadPipeline runs
  // only for its more exact error: no default, or no such version.
  OSTCLI_TRY(auto p, tx.SharedPipeline(coll, type, name, version));
  if (p) return p;
  // Not there: the texts of LoadPipeline.
  OSTCLI_RETURN_IF_ERROR(LoadPipeline(tx, coll, type, name, version));
  return NotFound(absl::StrCat("pipeline ", ShortQuote(name), " not found"));
}

}  // namespace ostcli::server
