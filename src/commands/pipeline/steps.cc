#include "absl/strings/str_cat.h"
#include "client/client.h"
#include "commands/pipeline/internal.h"
#include "util/std_log.h"

namespace ostcli::commands::pipeline {

// `pipeline steps [-type t] [-stepType pre|post]`: the step templates of
// the catalogue. A service error ends the process with status 1.
Status Steps(CommandEnv& env, client::Client& c, const AdminOptions& o) {
  Result<std::vector<client::StepTemplate>> steps =
      client::Documentation(&c).StepTemplates(client::CallContext(), o.type, o.step_type);
  if (!steps.ok()) {
    util::Fatal(absl::StrCat("Could not list ", client::PipelineTypeName(o.type),
                             " pipeline steps: ", UnwrapCodeErr(steps.error()).Text()));
  }
  std::unique_ptr<util::TabWriter> w = NewTabWriter(env.out);
  w->Write("ID\tTITLE\tDESCRIPTION\n");
  for (const client::StepTemplate& s : *steps) {
    w->Write(absl::StrCat(s.identifier, "\t", s.title, "\t", s.description, "\n"));
  }
  FlushOrDie(*w);
  return Ok();
}

}  // namespace ostcli::commands::pipeline
