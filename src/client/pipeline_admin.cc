/*
 * Translates between plain types and the protocol's messages for pipeline administration,
 * documentation and experiments. A method fills a request, with typeIdentifierProto where the
 * message takes a type and identifier together, sends it through internal::Unary under a context
 * from NewContext, and converts the answer with helpers such as idFromProto, createTime and
 * stepFromProto. The two listing methods repeat this with one request object, changing only its
 * page token. Whole documents pass through pipelinedoc::ToV2 on the way out and FromV2 on the way
 * in.
 */
#include "client/pipeline_admin.h"

#include <string>

#include "client/client.h"
#include "client/internal/unary.h"
#include "ostrel/int/pipeline/v2/experiment.grpc.pb.h"
#include "ostrel/int/pipeline/v2/experiment.pb.h"
#include "ostrel/pipeline/v2/admin.grpc.pb.h"
#include "ostrel/pipeline/v2/admin.pb.h"
#include "ostrel/pipeline/v2/documentation.grpc.pb.h"
#include "ostrel/pipeline/v2/documentation.pb.h"
#include "pipelinedoc/service_form.h"

namespace ostcli::client {

namespace pb = ::ostrel::pipeline::v2;
namespace experimentpb = ::ostrel::int_::pipeline::v2;

// Goes through the number because the enum can hold values that have no enumerator. For example 1
// gives "QUERY_PIPELINE", while a number the protocol does not define comes out as its digits.
std::string PipelineTypeName(PipelineType t) {
  int n = static_cast<int>(t);
  if (pb::Type_IsValid(n)) return pb::Type_Name(static_cast<pb::Type>(n));
  return std::to_string(n);
}

// Works like PipelineTypeName but against the StepType table, where 2 gives "POST_STEP".
std::string StepTypeName(StepType t) {
  int n = static_cast<int>(t);
  if (pb::StepType_IsValid(n)) return pb::StepType_Name(static_cast<pb::StepType>(n));
  return std::to_string(n);
}

namespace {

// These casts carry the number across unchanged, so the enumerators in the header must keep the
// protocol's numbering. A value without a name passes through as well.
pb::Type typeProto(PipelineType t) { return static_cast<pb::Type>(static_cast<int>(t)); }
pb::StepType stepTypeProto(StepType t) { return static_cast<pb::StepType>(static_cast<int>(t)); }

void typeIdentifierProto(const PipelineID& id, pb::TypeIdentifier* out) {
  out->set_type(typeProto(id.type));
  out->mutable_identifier()->set_name(id.name);
  out->mutable_identifier()->set_version(id.version);
}

// An absent sub-message reads as an empty one.
PipelineID idFromProto(const pb::TypeIdentifier& t) {
  return PipelineID{static_cast<PipelineType>(static_cast<int>(t.type())), t.identifier().name(),
                    t.identifier().version()};
}

// A template because several unrelated messages have a create_time field. An absent time becomes
// nullopt, which keeps it apart from a present timestamp of 0 seconds, the start of 1970.
template <class Msg>
std::optional<WireTimestamp> createTime(const Msg& m) {
  if (!m.has_create_time()) return std::nullopt;
  return WireTimestamp{m.create_time().seconds(), m.create_time().nanos()};
}

ParameterDoc parameterFromProto(const pb::Parameter& p) {
  return ParameterDoc{p.identifier(), p.name(), p.type(), p.description(), p.default_value()};
}

std::vector<ParameterDoc> parametersFromProto(
    const google::protobuf::RepeatedPtrField<pb::Parameter>& ps) {
  std::vector<ParameterDoc> out;
  out.reserve(ps.size());
  for (const pb::Parameter& p : ps) out.push_back(parameterFromProto(p));
  return out;
}

// Serves both catalogue templates and the steps of a documented pipeline, so a change here affects
// all three Documentation methods.
StepTemplate stepFromProto(const pb::Step& s) {
  StepTemplate out;
  out.type = static_cast<PipelineType>(static_cast<int>(s.type()));
  // Protobuf exposes a repeated enum field as plain ints, so one cast is enough here, and unknown
  // numbers are kept rather than dropped.
  for (int t : s.step_types()) out.step_types.push_back(static_cast<StepType>(t));
  out.identifier = s.identifier();
  out.title = s.title();
  out.description = s.description();
  out.inputs = parametersFromProto(s.inputs());
  out.outputs = parametersFromProto(s.outputs());
  for (const pb::Constant& c : s.constants()) {
    out.constants.push_back(ConstantDoc{c.name(), c.type(), c.description(), c.value()});
  }
  out.condition = s.condition();
  return out;
}

}  // namespace

Status PipelineAdmin::Create(const CallContext& ctx, const pipelinedoc::Pipeline& doc,
                             PipelineType type) const {
  pb::CreatePipelineRequest req;
  *req.mutable_pipeline() = pipelinedoc::ToV2(doc);
  // This must follow the assignment from ToV2, which replaces the whole message and would
  // overwrite a type set earlier. The outer pipeline is the stored definition, the inner one its
  // type and identifier.
  req.mutable_pipeline()->mutable_pipeline()->set_type(typeProto(type));
  pb::CreatePipelineResponse resp;
  return internal::Unary<pb::PipelineAdmin>(*c_, c_->NewContext(ctx),
                                            &pb::PipelineAdmin::Stub::CreatePipeline, req, &resp);
}

Result<std::vector<PipelineListing>> PipelineAdmin::List(const CallContext& ctx,
                                                         const PipelineID& filter) const {
  // Derived once, so all pages are requested under the same context.
  const CallContext call = c_->NewContext(ctx);
  pb::ListPipelinesRequest req;
  typeIdentifierProto(filter, req.mutable_pipeline());
  std::vector<PipelineListing> out;
  // The first request has no page token, and the body runs at least once. If the service answers
  // with token "a" and then with an empty one, two calls are made and both pages end up in out. An
  // error on a later page returns at once and discards the pages already gathered.
  do {
    pb::ListPipelinesResponse resp;
    OSTCLI_RETURN_IF_ERROR(internal::Unary<pb::PipelineAdmin>(
        *c_, call, &pb::PipelineAdmin::Stub::ListPipelines, req, &resp));
    for (const pb::Pipeline& p : resp.pipelines()) {
      out.push_back(PipelineListing{idFromProto(p.pipeline()), createTime(p)});
    }
    // Only the token changes between rounds; the filter stays in req, so each page is asked for
    // with the same one.
    req.set_page_token(resp.next_page_token());
  } while (!req.page_token().empty());
  return out;
}

Result<pipelinedoc::Pipeline> PipelineAdmin::Get(const CallContext& ctx, const PipelineID& id) const {
  pb::GetPipelineRequest req;
  typeIdentifierProto(id, req.mutable_pipeline());
  pb::GetPipelineResponse resp;
  OSTCLI_RETURN_IF_ERROR(internal::Unary<pb::PipelineAdmin>(
      *c_, c_->NewContext(ctx), &pb::PipelineAdmin::Stub::GetPipeline, req, &resp));
  // Null tells FromV2 that the response had no pipeline, which a default instance would hide.
  return pipelinedoc::FromV2(resp.has_pipeline() ? &resp.pipeline() : nullptr);
}

Status PipelineAdmin::Delete(const CallContext& ctx, const PipelineID& id) const {
  // The one request that carries the type beside the identifier.
  pb::DeletePipelineRequest req;
  req.set_type(typeProto(id.type));
  // The pipeline field here holds name and version directly, so typeIdentifierProto, which fills a
  // TypeIdentifier, does not fit.
  req.mutable_pipeline()->set_name(id.name);
  req.mutable_pipeline()->set_version(id.version);
  pb::DeletePipelineResponse resp;
  return internal::Unary<pb::PipelineAdmin>(*c_, c_->NewContext(ctx),
                                            &pb::PipelineAdmin::Stub::DeletePipeline, req, &resp);
}

Status PipelineAdmin::SetDefault(const CallContext& ctx, const PipelineID& id) const {
  pb::SetDefaultPipelineRequest req;
  typeIdentifierProto(id, req.mutable_pipeline());
  pb::SetDefaultPipelineResponse resp;
  return internal::Unary<pb::PipelineAdmin>(
      *c_, c_->NewContext(ctx), &pb::PipelineAdmin::Stub::SetDefaultPipeline, req, &resp);
}

Result<DefaultPipeline> PipelineAdmin::GetDefault(const CallContext& ctx, const PipelineID& id) const {
  pb::GetDefaultPipelineRequest req;
  typeIdentifierProto(id, req.mutable_pipeline());
  pb::GetDefaultPipelineResponse resp;
  OSTCLI_RETURN_IF_ERROR(internal::Unary<pb::PipelineAdmin>(
      *c_, c_->NewContext(ctx), &pb::PipelineAdmin::Stub::GetDefaultPipeline, req, &resp));
  // The creation time is read from the response itself, not from the pipeline inside it. If the
  // response names no pipeline, the id comes back with type kUnspecified and empty strings.
  return DefaultPipeline{idFromProto(resp.pipeline()), createTime(resp)};
}

Result<PipelineDocumentation> Documentation::Pipeline(const CallContext& ctx,
                                                      const PipelineID& id) const {
  pb::GetPipelineDocumentationRequest req;
  typeIdentifierProto(id, req.mutable_pipeline());
  pb::GetPipelineDocumentationResponse resp;
  OSTCLI_RETURN_IF_ERROR(internal::Unary<pb::Documentation>(
      *c_, c_->NewContext(ctx), &pb::Documentation::Stub::GetPipelineDocumentation, req, &resp));
  PipelineDocumentation out;
  out.id = idFromProto(resp.pipeline());
  out.title = resp.title();
  out.description = resp.description();
  // Groups and the steps within them keep the order received. Each round starts a fresh g, which
  // is moved into out once filled.
  for (const pb::Steps& group : resp.steps()) {
    StepGroupDoc g;
    g.step_type = static_cast<StepType>(static_cast<int>(group.step_type()));
    for (const pb::Step& s : group.steps()) g.steps.push_back(stepFromProto(s));
    out.steps.push_back(std::move(g));
  }
  out.inputs = parametersFromProto(resp.inputs());
  out.outputs = parametersFromProto(resp.outputs());
  out.create_time = createTime(resp);
  return out;
}

Result<std::vector<StepTemplate>> Documentation::StepTemplates(const CallContext& ctx,
                                                               PipelineType type,
                                                               StepType step_type) const {
  const CallContext call = c_->NewContext(ctx);
  pb::ListStepTemplatesRequest req;
  req.set_type(typeProto(type));
  req.set_step_type(stepTypeProto(step_type));
  std::vector<StepTemplate> out;
  // Pages as in PipelineAdmin::List: type and step_type stay in req, the token alone is replaced,
  // and a failure on any page returns the error without the templates collected so far.
  do {
    pb::ListStepTemplatesResponse resp;
    OSTCLI_RETURN_IF_ERROR(internal::Unary<pb::Documentation>(
        *c_, call, &pb::Documentation::Stub::ListStepTemplates, req, &resp));
    for (const pb::Step& s : resp.step_templates()) out.push_back(stepFromProto(s));
    req.set_page_token(resp.next_page_token());
  } while (!req.page_token().empty());
  return out;
}

Result<StepTemplate> Documentation::StepTemplateDoc(const CallContext& ctx, PipelineType type,
                                                    const std::string& identifier) const {
  pb::GetStepTemplateDocumentationRequest req;
  req.set_type(typeProto(type));
  req.set_identifier(identifier);
  pb::GetStepTemplateDocumentationResponse resp;
  OSTCLI_RETURN_IF_ERROR(internal::Unary<pb::Documentation>(
      *c_, c_->NewContext(ctx), &pb::Documentation::Stub::GetStepTemplateDocumentation, req,
      &resp));
  // A response without a template reads as an empty message, so the result is then a StepTemplate
  // with default fields, not an error.
  return stepFromProto(resp.step_template());
}

Result<SearchOutcome> Experiment(const Client& c, const CallContext& ctx,
                                 const pipelinedoc::Pipeline& doc, const StringMap& values) {
  experimentpb::SearchRequest req;
  *req.mutable_pipeline() = pipelinedoc::ToV2(doc);
  // Set after the ToV2 assignment, which would otherwise replace it with the document's own type.
  req.mutable_pipeline()->mutable_pipeline()->set_type(pb::QUERY_PIPELINE);
  *req.mutable_search_request()->mutable_values() = protoutil::Struct(values);
  experimentpb::SearchResponse resp;
  OSTCLI_RETURN_IF_ERROR(internal::Unary<experimentpb::Experiment>(
      c, c.NewContext(ctx), &experimentpb::Experiment::Stub::Search, req, &resp));
  const pb::SearchResponse& inner = resp.search_response();
  SearchOutcome out;
  // The Result is kept instead of using OSTCLI_TRY, so that a conversion error can be wrapped with
  // a prefix that sets it apart from a failed call. The null second argument is the token list.
  Result<Results> results =
      ProcessResponse(inner.has_query_results() ? &inner.query_results() : nullptr, nullptr);
  if (!results.ok()) return Error::Wrap("could not process results", results.error());
  out.results = std::move(*results);
  // Converted only once the results have succeeded, so when both would fail the caller sees the
  // error about the results.
  Result<StringMap> outputs = protoutil::Map(inner.has_values() ? &inner.values() : nullptr);
  if (!outputs.ok()) return Error::Wrap("could not process output values", outputs.error());
  out.outputs = std::move(*outputs);
  return out;
}

}  // namespace ostcli::client
