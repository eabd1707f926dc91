// ostrel.pipeline.v2.Documentation: the step-template catalogue and the
// documentation of stored pipelines.
#include <set>

#include "ostrel/pipeline/v2/documentation.grpc.pb.h"
#include "absl/strings/str_cat.h"
#include "server/steps/registry.h"
#include "server/codes.h"
#include "server/pipeline_def.h"
#include "server/services/services.h"
#include "util/go_format.h"

namespace ostcli::server {
namespace {

namespace pipeline = ::ostrel::pipeline::v2;

// Copies the catalogue's entry unchanged. describe() fills its parameters itself, because a
// pipeline can replace the name, description and default value.
void fillParam(const ParamDoc& d, pipeline::Parameter* p) {
  p->set_identifier(std::string(d.identifier));
  p->set_name(std::string(d.name));
  p->set_type(std::string(d.type));
  p->set_description(std::string(d.description));
  p->set_default_value(std::string(d.default_value));
}

void fillStep(const StepTemplate& t, PipelineKind kind, pipeline::Step* s) {
  // The cast relies on PipelineKind having the same numbers as the protocol's Type. The kind is
  // passed in because a template of both kinds is shown once for each.
  s->set_type(static_cast<pipeline::Type>(kind));
  if (t.pre) s->add_step_types(pipeline::PRE_STEP);
  if (t.post) s->add_step_types(pipeline::POST_STEP);
  s->set_identifier(std::string(t.id));
  s->set_title(std::string(t.title));
  s->set_description(std::string(t.description));
  for (const ParamDoc& d : t.inputs) fillParam(d, s->add_inputs());
  for (const ParamDoc& d : t.outputs) fillParam(d, s->add_outputs());
  for (const ConstantDoc& c : t.constants) {
    pipeline::Constant* k = s->add_constants();
    k->set_name(std::string(c.name));
    k->set_type(std::string(c.type));
    k->set_description(std::string(c.description));
    k->set_value(std::string(c.value));
  }
}

// Every (template, kind) a listing with these filters shows, in catalogue
// order, query before record for a template of both.
std::vector<std::pair<const StepTemplate*, PipelineKind>> listed(int type, int step_type) {
  std::vector<std::pair<const StepTemplate*, PipelineKind>> out;
  // Kinds form the outer loop, so all query entries come before all record entries, and a template
  // of both appears in each run. Page tokens are positions in this list, so its order must stay
  // the same from one call to the next.
  for (PipelineKind kind : {PipelineKind::kQuery, PipelineKind::kRecord}) {
    // A filter of 0, the value of an unset field, lets everything through.
    if (type != 0 && type != static_cast<int>(kind)) continue;
    for (const StepTemplate& t : Catalogue()) {
      if (!t.In(kind)) continue;
      if (step_type != 0 && !t.In(static_cast<StepGroup>(step_type))) continue;
      out.emplace_back(&t, kind);
    }
  }
  return out;
}

// The last entry of a parameter's configuration of one kind.
const std::string* paramConfig(const pipeline::StepConfig& cfg, const std::string& id,
                               pipeline::StepConfig::ParameterConfigs::ParameterConfig::ConfigCase which) {
  auto it = cfg.parameter_configs().find(id);
  // Null means the pipeline does not configure this, which differs from a pointer to an empty
  // text: that one replaces the catalogue's text with nothing. The pointer returned refers into
  // cfg and lives no longer than it.
  if (it == cfg.parameter_configs().end()) return nullptr;
  const std::string* last = nullptr;
  for (const auto& c : it->second.configs()) {
    // Later entries override earlier ones: with descriptions "a" and then "b", the result is "b".
    if (c.config_case() != which) continue;
    // set_name() and its siblings are the getters of protobuf fields whose names begin with
    // "set_"; nothing is modified here.
    switch (which) {
      case pipeline::StepConfig::ParameterConfigs::ParameterConfig::kSetName:
        last = &c.set_name();
        break;
      case pipeline::StepConfig::ParameterConfigs::ParameterConfig::kSetDescription:
        last = &c.set_description();
        break;
      default:
        last = &c.set_default_value();
        break;
    }
  }
  return last;
}

// Answers from the step catalogue for the two template calls and from the store for the pipeline
// call. It keeps nothing between calls; the state is borrowed and must outlive the service.
class Documentation final : public pipeline::Documentation::Service {
 public:
  explicit Documentation(ServerState* state) : state_(state) {}

  grpc::Status ListStepTemplates(grpc::ServerContext* ctx, const pipeline::ListStepTemplatesRequest* req,
                                 pipeline::ListStepTemplatesResponse* resp) override {
    ActiveCall active(*state_);
    // The scope is required even though the catalogue is the same for every collection: a call
    // without project or collection metadata fails here.
    auto scope = CheckCall(ctx, *state_);
    if (!scope.ok()) return ToStatus(scope.error());
    auto size = PageSize(*state_, req->page_size());
    if (!size.ok()) return ToStatus(size.error());
    auto offset = PageToken(req->page_token());
    if (!offset.ok()) return ToStatus(offset.error());
    auto all = listed(req->type(), req->step_type());
    // With 45 entries, offset 40 and size 20, end is 45: entries 40 to 44 are sent and no token is
    // set. With size 3, end is 43 and becomes the next token. An offset of 60 gives an empty page
    // without a token.
    int64_t end = std::min<int64_t>(static_cast<int64_t>(all.size()), *offset + *size);
    for (int64_t i = *offset; i < end; ++i) fillStep(*all[i].first, all[i].second, resp->add_step_templates());
    if (end < static_cast<int64_t>(all.size())) resp->set_next_page_token(std::to_string(end));
    return grpc::Status::OK;
  }

  grpc::Status GetStepTemplateDocumentation(grpc::ServerContext* ctx,
                                            const pipeline::GetStepTemplateDocumentationRequest* req,
                                            pipeline::GetStepTemplateDocumentationResponse* resp) override {
    ActiveCall active(*state_);
    auto scope = CheckCall(ctx, *state_);
    if (!scope.ok()) return ToStatus(scope.error());
    // With no type given, a template of both kinds is answered in its query form, since listed()
    // puts query entries first.
    for (const auto& [t, kind] : listed(req->type(), 0)) {
      if (t->id == req->identifier()) {
        fillStep(*t, kind, resp->mutable_step_template());
        return grpc::Status::OK;
      }
    }
    // The kind is named only if the request filtered by one, as the template may exist for the
    // other.
    std::string where = req->type() == 0 ? "" : absl::StrCat(" for ", pipeline::Type_Name(req->type()));
    return ToStatus(NotFound(absl::StrCat("step template ", ShortQuote(req->identifier()), " not found", where)));
  }

  grpc::Status GetPipelineDocumentation(grpc::ServerContext* ctx,
                                        const pipeline::GetPipelineDocumentationRequest* req,
                                        pipeline::GetPipelineDocumentationResponse* resp) override {
    // RunInCollection counts the call as active and checks its credentials, so neither is done
    // here.
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      const auto& t = req->pipeline();
      // Unlike the template calls, an unset type is refused: a stored pipeline is looked up by its
      // type, name and version.
      if (t.type() != pipeline::QUERY_PIPELINE && t.type() != pipeline::RECORD_PIPELINE) {
        return InvalidArgument("pipeline type must be QUERY_PIPELINE or RECORD_PIPELINE");
      }
      OSTCLI_TRY(pipeline::Pipeline p,
                 LoadPipeline(tx, coll, t.type(), t.identifier().name(), t.identifier().version()));
      describe(p, resp);
      return Ok();
    });
  }

 private:
  // Builds two views in one pass: the steps in their stored order, and the inputs and outputs of
  // the pipeline as a whole, gathered from those steps.
  static void describe(const pipeline::Pipeline& p, pipeline::GetPipelineDocumentationResponse* resp) {
    using PC = pipeline::StepConfig::ParameterConfigs::ParameterConfig;
    *resp->mutable_pipeline() = p.pipeline();
    resp->set_title(p.title());
    resp->set_description(p.description());
    *resp->mutable_create_time() = p.create_time();
    const PipelineKind kind =
        p.pipeline().type() == pipeline::QUERY_PIPELINE ? PipelineKind::kQuery : PipelineKind::kRecord;
    // The sets span all steps, so a variable is listed once for each direction. One that a step
    // writes and a later step reads appears under both outputs and inputs.
    std::set<std::string> inputs_seen, outputs_seen;
    // No values exist when a pipeline is only described, so parameters are resolved against an
    // empty set of variables.
    Variables none;
    for (const pipeline::StepConfigs& group : p.steps()) {
      pipeline::Steps* out = resp->add_steps();
      out->set_step_type(group.step_type());
      for (const pipeline::StepConfig& cfg : group.steps()) {
        // Null when the catalogue has no such step for this kind. The title and description below
        // test for that before they fall back on the template.
        const StepTemplate* tmpl = FindTemplate(kind, cfg.identifier());
        pipeline::Step* s = out->add_steps();
        s->set_type(p.pipeline().type());
        s->add_step_types(group.step_type());
        s->set_identifier(cfg.identifier());
        s->set_title(!cfg.title().empty() || !tmpl ? cfg.title() : std::string(tmpl->title));
        s->set_description(!cfg.description().empty() || !tmpl ? cfg.description() : std::string(tmpl->description));
        s->set_condition(cfg.condition());
        // A step without a template is still shown with its own texts, but adds no inputs or
        // outputs.
        if (!tmpl) continue;
        StepParams params(*tmpl, cfg, none);
        auto add = [&](const ParamDoc& d, bool output) {
          std::string name = params.VariableName(d.identifier);
          auto& seen = output ? outputs_seen : inputs_seen;
          // The first step to use a variable decides its entry: if two steps read "query", the
          // input carries the first one's type, description and default. Parameters without a
          // variable name are skipped.
          if (name.empty() || !seen.insert(name).second) return;
          pipeline::Parameter* out_p = output ? resp->add_outputs() : resp->add_inputs();
          out_p->set_identifier(std::string(d.identifier));
          out_p->set_name(name);
          out_p->set_type(std::string(d.type));
          const std::string id(d.identifier);
          const std::string* desc = paramConfig(cfg, id, PC::kSetDescription);
          const std::string* def = paramConfig(cfg, id, PC::kSetDefaultValue);
          // The pipeline's own text wins even when empty; the catalogue's serves only if none was
          // configured.
          out_p->set_description(desc ? *desc : std::string(d.description));
          out_p->set_default_value(def ? *def : std::string(d.default_value));
        };
        for (const ParamDoc& d : tmpl->inputs) {
          // A constant is not something the caller gives; set-param-value's
          // `param` names the variable it writes.
          if (params.Constant(d.identifier)) continue;
          // That one parameter goes to the outputs although the template declares it as an input.
          add(d, cfg.identifier() == "set-param-value" && d.identifier == "param");
        }
        for (const ParamDoc& d : tmpl->outputs) add(d, true);
      }
    }
  }

  ServerState* state_;
};

}  // namespace

// The caller owns the service returned, but not the state passed in.
std::unique_ptr<grpc::Service> NewDocumentationService(ServerState* state) {
  return std::make_unique<Documentation>(state);
}

}  // namespace ostcli::server
