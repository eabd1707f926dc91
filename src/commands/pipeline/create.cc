#include "client/client.h"
#include "commands/pipeline/internal.h"
#include "pipelinedoc/yaml_reader.h"

namespace ostcli::commands::pipeline {

// `pipeline create -path p.yaml [-type record]`: stores the first document
// of the file as a pipeline of -type, whatever type the document names. A
// file without any document sends an empty pipeline and lets the service
// decide. Prints nothing on success.
Status Create(CommandEnv&, client::Client& c, const AdminOptions& o) {
  OSTCLI_TRY(std::string text, ReadFile(o.path));
  Result<pipelinedoc::Pipeline> doc = pipelinedoc::ReadPipeline(text);
  if (!doc.ok() && !doc.error().Is(pipelinedoc::ErrNoDocument())) return doc.error();
  Status st = client::PipelineAdmin(&c).Create(client::CallContext(),
                                               doc.ok() ? *doc : pipelinedoc::Pipeline{}, o.type);
  if (!st.ok()) return UnwrapCodeErr(st.error());
  return Ok();
}

}  // namespace ostcli::commands::pipeline
