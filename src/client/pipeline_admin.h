#pragma once
// The administration and documentation of stored pipelines, and searches
// through a pipeline sent whole (experiments), in plain types: the commands
// work with pipeline documents (pipelinedoc::Pipeline) and the records
// below, never with the protocol's messages.
//
//   client::PipelineAdmin admin(c);
//   OSTCLI_TRY(std::vector<client::PipelineListing> all,
//              admin.List({}, {client::PipelineType::kUnspecified, "", ""}));
//   OSTCLI_TRY(pipelinedoc::Pipeline doc,
//              admin.Get({}, {client::PipelineType::kQuery, "products", "1"}));
//
// Every call carries the client's project and collection. A failed call is
// the service's error unchanged (client/status.h: code and message); the
// listing calls follow next-page tokens until the service returns an empty
// one, even past an empty page. Creation times come back as sent
// (present or not, unchecked), so that a caller decides how to report a
// missing or impossible one.
//
// Thread rule: the handles are as safe for concurrent calls as their
// Client, which must outlive them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/call_context.h"
#include "client/pipeline.h"
#include "pipelinedoc/document.h"
#include "util/result.h"

namespace ostcli::client {

class Client;

// The protocol's pipeline Type and StepType, by number.
enum class PipelineType : int { kUnspecified = 0, kQuery = 1, kRecord = 2 };
enum class StepType : int { kUnspecified = 0, kPre = 1, kPost = 2 };

// "TYPE_UNSPECIFIED", "QUERY_PIPELINE", "RECORD_PIPELINE"; a number
// without a name as its decimal text.
std::string PipelineTypeName(PipelineType t);
// "STEP_TYPE_UNSPECIFIED", "PRE_STEP", "POST_STEP"; else the number.
std::string StepTypeName(StepType t);

// A google.protobuf.Timestamp as the service sent it.
struct WireTimestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
};

// Type, name and version. Empty name or version are sent as they are (the
// service reads an empty version as the default one).
struct PipelineID {
  PipelineType type = PipelineType::kUnspecified;
  std::string name;
  std::string version;
};

// One pipeline of a listing.
struct PipelineListing {
  PipelineID id;
  std::optional<WireTimestamp> create_time;
};

// A default version: the pipeline it names and when that was created.
struct DefaultPipeline {
  PipelineID id;
  std::optional<WireTimestamp> create_time;
};

// A parameter of a step template or of a pipeline.
struct ParameterDoc {
  std::string identifier;
  std::string name;
  std::string type;
  std::string description;
  std::string default_value;
};

struct ConstantDoc {
  std::string name;
  std::string type;
  std::string description;
  std::string value;
};

// A step template of the catalogue, or a step of a documented pipeline.
struct StepTemplate {
  PipelineType type = PipelineType::kUnspecified;
  std::vector<StepType> step_types;
  std::string identifier;
  std::string title;
  std::string description;
  std::vector<ParameterDoc> inputs;
  std::vector<ParameterDoc> outputs;
  std::vector<ConstantDoc> constants;
  std::string condition;
};

// The steps of one group of a documented pipeline, in order.
struct StepGroupDoc {
  StepType step_type = StepType::kUnspecified;
  std::vector<StepTemplate> steps;
};

// How to call one stored pipeline.
struct PipelineDocumentation {
  PipelineID id;
  std::string title;
  std::string description;
  std::vector<StepGroupDoc> steps;  // groups in the service's order
  std::vector<ParameterDoc> inputs;
  std::vector<ParameterDoc> outputs;
  std::optional<WireTimestamp> create_time;
};

class PipelineAdmin {
 public:
  explicit PipelineAdmin(const Client* c) : c_(c) {}

  // Stores doc (converted to the service form) as a pipeline of type,
  // whatever type the document names.
  Status Create(const CallContext& ctx, const pipelinedoc::Pipeline& doc, PipelineType type) const;
  // Every pipeline that matches filter (unspecified type: all types), over
  // all pages, in the service's order.
  Result<std::vector<PipelineListing>> List(const CallContext& ctx, const PipelineID& filter) const;
  // The stored pipeline as a document. After a successful call, a pipeline
  // that does not convert fails with the conversion's error (which carries
  // no status code): "could not convert v2 steps: unknown step type: ..."
  // or "could not parse create time: ...".
  Result<pipelinedoc::Pipeline> Get(const CallContext& ctx, const PipelineID& id) const;
  Status Delete(const CallContext& ctx, const PipelineID& id) const;
  Status SetDefault(const CallContext& ctx, const PipelineID& id) const;
  Result<DefaultPipeline> GetDefault(const CallContext& ctx, const PipelineID& id) const;

 private:
  const Client* c_;
};

class Documentation {
 public:
  explicit Documentation(const Client* c) : c_(c) {}

  Result<PipelineDocumentation> Pipeline(const CallContext& ctx, const PipelineID& id) const;
  // The templates of type and step_type, over all pages.
  Result<std::vector<StepTemplate>> StepTemplates(const CallContext& ctx, PipelineType type,
                                                  StepType step_type) const;
  // One template; an empty identifier is sent as it is.
  Result<StepTemplate> StepTemplateDoc(const CallContext& ctx, PipelineType type,
                                       const std::string& identifier) const;

 private:
  const Client* c_;
};

// Searches through doc, sent whole and run as a query pipeline whatever
// type it names, with only the input variables values (no identifier, no
// tracking). A failed call is the service's error unchanged (it carries a
// status code); results that do not convert fail with
// "could not process results: ..." and output variables with
// "could not process output values: ...", neither carrying a code.
// The hits carry no tokens.
Result<SearchOutcome> Experiment(const Client& c, const CallContext& ctx,
                                 const pipelinedoc::Pipeline& doc, const StringMap& values);

}  // namespace ostcli::client
