#include "client/client.h"
#include "commands/common/output.h"
#include "commands/pipeline/internal.h"
#include "pipelinedoc/yaml_writer.h"

namespace ostcli::commands::pipeline {

// `pipeline get -type t -name n [-version v] [-output-format legacy]`: the
// stored pipeline as one YAML document, in the legacy form when asked
// exactly "legacy".
Status Get(CommandEnv& env, client::Client& c, const AdminOptions& o) {
  Result<pipelinedoc::Pipeline> doc = client::PipelineAdmin(&c).Get(client::CallContext(), o.ID());
  // A conversion error carries no status code and passes through unchanged.
  if (!doc.ok()) return UnwrapCodeErr(doc.error());
  std::string text =
      o.output_format == "legacy" ? pipelinedoc::ToYaml(doc->Legacy()) : pipelinedoc::ToYaml(*doc);
  return WriteAll(*env.out, text, "/dev/stdout");
}

}  // namespace ostcli::commands::pipeline
