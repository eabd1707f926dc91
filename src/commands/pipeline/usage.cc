/*
 * Looks up one stored pipeline and prints a header block, its parameter tables and its steps,
 * split into those that run before and after. The create time is checked before the first write,
 * so a bad one leaves the output empty. Tables are buffered in their own writers and flushed
 * before any text is printed directly, which keeps the sections in order. A failed lookup is
 * returned to the caller, whereas a bad timestamp or a failed write ends the process.
 */
#include <ostream>

#include "absl/strings/str_cat.h"
#include "client/client.h"
#include "commands/common/output.h"
#include "commands/pipeline/internal.h"
#include "util/go_format.h"
#include "util/std_log.h"

namespace ostcli::commands::pipeline {
namespace {

// Text printed straight to the output, between the tables; a failure ends
// the process as a failing table does.
void print(std::ostream* out, std::string_view text) {
  Status st = WriteAll(*out, text, "/dev/stdout");
  if (!st.ok()) util::Fatal("Could not flush writer: " + st.error().Text());
}

void writeUsageParamTable(std::ostream* out, const std::vector<client::ParameterDoc>& params) {
  std::unique_ptr<util::TabWriter> w = NewTabWriter(out);
  w->Write("NAME\tTYPE\tDEFAULT VALUE\tDESCRIPTION\n");
  for (const client::ParameterDoc& p : params) {
    // Quoting keeps an empty default visible as "".
    w->Write(absl::StrCat(p.name, "\t", p.type, "\t", util::Quote(p.default_value), "\t",
                          p.description, "\n"));
  }
  FlushOrDie(*w);
}

void writeSteps(std::ostream* out, std::string_view title,
                const std::vector<client::StepTemplate>& steps) {
  // Returning before the title means an empty group leaves no heading behind.
  if (steps.empty()) return;
  // The underline is as long as the title: "PRE-STEPS" gets 9 dashes, "POST-STEPS" 10.
  print(out, std::string(title) + "\n" + std::string(title.size(), '-') + "\n");
  std::unique_ptr<util::TabWriter> w = NewTabWriter(out);
  w->Write("IDENTIFIER\tNAME\tDESCRIPTION\tCONDITION\n");
  for (const client::StepTemplate& s : steps) {
    w->Write(absl::StrCat(s.identifier, "\t", s.title, "\t", s.description, "\t",
                          util::Quote(s.condition), "\n"));
  }
  FlushOrDie(*w);
}

}  // namespace

// `pipeline usage -type t -name n [-version v]`: how to call one stored
// pipeline: its inputs, outputs and steps.
Status Usage(CommandEnv& env, client::Client& c, const AdminOptions& o) {
  Result<client::PipelineDocumentation> doc =
      client::Documentation(&c).Pipeline(client::CallContext(), o.ID());
  if (!doc.ok()) return UnwrapCodeErr(doc.error());
  Result<pipelinedoc::Timestamp> created = CheckCreateTime(doc->create_time);
  if (!created.ok()) util::Fatal("Could not parse timestamp value: " + created.error().Text());

  std::unique_ptr<util::TabWriter> w = NewTabWriter(env.out);
  w->Write(absl::StrCat("Type:\t", client::PipelineTypeName(doc->id.type), "\n"));
  w->Write(absl::StrCat("Name:\t", util::Quote(doc->id.name), "\n"));
  w->Write(absl::StrCat("Version:\t", util::Quote(doc->id.version), "\n"));
  w->Write(absl::StrCat("Created:\t", HumanTime(*created, NowNanos()), "\n\n"));
  w->Write(absl::StrCat("Title:\t", doc->title, "\n"));
  w->Write(absl::StrCat("Description:\t", doc->description, "\n\n"));
  FlushOrDie(*w);

  // A later group of one type replaces an earlier one.
  const std::vector<client::StepTemplate>* pre = nullptr;
  // Both point into doc->steps, so doc must stay unchanged until the steps are printed; null means
  // no group of that type.
  const std::vector<client::StepTemplate>* post = nullptr;
  for (const client::StepGroupDoc& g : doc->steps) {
    switch (g.step_type) {
      case client::StepType::kPre: pre = &g.steps; break;
      case client::StepType::kPost: post = &g.steps; break;
      // The header block has already been flushed when this error is returned.
      default: return Error::New("unknown step type: " + client::StepTypeName(g.step_type));
    }
  }

  if (!doc->inputs.empty()) {
    print(env.out, "INPUTS\n------\n");
    writeUsageParamTable(env.out, doc->inputs);
  }
  if (!doc->outputs.empty()) {
    // The header block already ends with a blank line, so one is added only after an inputs table.
    print(env.out, absl::StrCat(doc->inputs.empty() ? "" : "\n", "OUTPUTS\n-------\n"));
    writeUsageParamTable(env.out, doc->outputs);
  }
  // Stands in for a missing group, so writeSteps takes its empty path; being a named object, it
  // lets the conditionals below bind by reference without copying a list.
  static const std::vector<client::StepTemplate> kNone;
  print(env.out, "\n");
  writeSteps(env.out, "PRE-STEPS", pre != nullptr ? *pre : kNone);
  print(env.out, "\n");
  writeSteps(env.out, "POST-STEPS", post != nullptr ? *post : kNone);
  return Ok();
}

}  // namespace ostcli::commands::pipeline
