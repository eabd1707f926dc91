#include "absl/strings/str_cat.h"
#include "client/client.h"
#include "commands/pipeline/internal.h"
#include "util/go_format.h"
#include "util/std_log.h"

namespace ostcli::commands::pipeline {

// `pipeline get-default -type t -name n`: the default version of a name.
// An unusable creation time ends the process, as a flush failure does.
Status GetDefault(CommandEnv& env, client::Client& c, const AdminOptions& o) {
  Result<client::DefaultPipeline> def =
      client::PipelineAdmin(&c).GetDefault(client::CallContext(), o.ID());
  if (!def.ok()) return UnwrapCodeErr(def.error());
  Result<pipelinedoc::Timestamp> created = CheckCreateTime(def->create_time);
  if (!created.ok()) util::Fatal("Could not parse timestamp value: " + created.error().Text());
  std::unique_ptr<util::TabWriter> w = NewTabWriter(env.out);
  w->Write(absl::StrCat("Type:\t", client::PipelineTypeName(def->id.type), "\n"));
  w->Write(absl::StrCat("Name:\t", util::Quote(def->id.name), "\n"));
  w->Write(absl::StrCat("Version:\t", util::Quote(def->id.version), "\n"));
  w->Write(absl::StrCat("Created:\t", HumanTime(*created, NowNanos()), "\n\n"));
  FlushOrDie(*w);
  return Ok();
}

}  // namespace ostcli::commands::pipeline
