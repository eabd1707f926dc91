#include "absl/strings/str_cat.h"
#include "client/client.h"
#include "commands/pipeline/internal.h"

namespace ostcli::commands::pipeline {

// `pipeline list [-type query|record] [-name n] [-version v]`. Errors are
// the service's status text unchanged ("rpc error: code = ... desc = ..."),
// unlike the other administration commands.
Status List(CommandEnv& env, client::Client& c, const AdminOptions& o) {
  OSTCLI_TRY(std::vector<client::PipelineListing> pipelines,
             client::PipelineAdmin(&c).List(client::CallContext(), o.ID()));
  // Every time is checked before anything is printed.
  std::vector<pipelinedoc::Timestamp> created;
  created.reserve(pipelines.size());
  for (const client::PipelineListing& p : pipelines) {
    Result<pipelinedoc::Timestamp> t = CheckCreateTime(p.create_time);
    if (!t.ok()) return Error::Wrap("could not parse timestamp", t.error());
    created.push_back(*t);
  }
  const int64_t now = NowNanos();
  std::unique_ptr<util::TabWriter> w = NewTabWriter(env.out);
  w->Write("TYPE\tNAME\tVERSION\tCREATED\n");
  for (size_t i = 0; i < pipelines.size(); ++i) {
    const client::PipelineID& id = pipelines[i].id;
    w->Write(absl::StrCat(client::PipelineTypeName(id.type), "\t", id.name, "\t", id.version, "\t",
                          HumanTime(created[i], now), "\t\n"));
  }
  FlushOrDie(*w);
  return Ok();
}

}  // namespace ostcli::commands::pipeline
