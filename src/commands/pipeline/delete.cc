#include "client/client.h"
#include "commands/pipeline/internal.h"

namespace ostcli::commands::pipeline {

// `pipeline delete -type t -name n [-version v]`. Prints nothing on success.
Status Delete(CommandEnv&, client::Client& c, const AdminOptions& o) {
  Status st = client::PipelineAdmin(&c).Delete(client::CallContext(), o.ID());
  if (!st.ok()) return UnwrapCodeErr(st.error());
  return Ok();
}

}  // namespace ostcli::commands::pipeline
