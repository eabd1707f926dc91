/*
 * Fetches one step template through the documentation client and prints it as a block of labelled
 * lines, followed by tables of inputs, outputs and constants. Each table has its own tab writer,
 * while the headings go straight to the stream, so one table must be flushed before the next
 * heading is written or the pieces would come out in the wrong order. Nothing is printed until the
 * template has arrived, and a failed fetch or flush ends the process instead of being returned.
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

// "[PRE_STEP POST_STEP]", "[]" when empty.
std::string stepTypesText(const std::vector<client::StepType>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i > 0) out += ' ';
    out += client::StepTypeName(types[i]);
  }
  return out + "]";
}

void writeParamTable(std::ostream* out, const std::vector<client::ParameterDoc>& params) {
  std::unique_ptr<util::TabWriter> w = NewTabWriter(out);
  w->Write("ID\tNAME\tTYPE\tDEFAULT VALUE\tDESCRIPTION\n");
  for (const client::ParameterDoc& p : params) {
    // The default is quoted so that an empty one shows as "" and not as a blank cell.
    w->Write(absl::StrCat(p.identifier, "\t", p.name, "\t", p.type, "\t",
                          util::Quote(p.default_value), "\t", p.description, "\n"));
  }
  FlushOrDie(*w);
}

void writeConstTable(std::ostream* out, const std::vector<client::ConstantDoc>& consts) {
  std::unique_ptr<util::TabWriter> w = NewTabWriter(out);
  w->Write("NAME\tTYPE\tVALUE\tDESCRIPTION\n");
  for (const client::ConstantDoc& k : consts) {
    w->Write(absl::StrCat(k.name, "\t", k.type, "\t", util::Quote(k.value), "\t", k.description,
                          "\n"));
  }
  FlushOrDie(*w);
}

// A heading printed straight to the output, between the tables.
void heading(std::ostream* out, std::string_view text) {
  // A failed write ends the process here, so Step has no status to check after a heading.
  Status st = WriteAll(*out, text, "/dev/stdout");
  if (!st.ok()) util::Fatal("Could not flush writer: " + st.error().Text());
}

}  // namespace

// `pipeline step -type t -step id`: one step template with its inputs,
// outputs and constants. A service error ends the process with status 1.
Status Step(CommandEnv& env, client::Client& c, const AdminOptions& o) {
  Result<client::StepTemplate> step =
      client::Documentation(&c).StepTemplateDoc(client::CallContext(), o.type, o.step);
  if (!step.ok()) {
    // "pipeine" is how the message has always read; scripts may match it.
    util::Fatal(absl::StrCat("Could not get ", client::PipelineTypeName(o.type), " pipeine step ",
                             util::Quote(o.step), ": ", UnwrapCodeErr(step.error()).Text()));
  }
  // Fatal does not return, so step holds a template from here on.
  std::unique_ptr<util::TabWriter> w = NewTabWriter(env.out);
  w->Write(absl::StrCat("Type:\t", client::PipelineTypeName(step->type), "\n"));
  w->Write(absl::StrCat("Step Types:\t", stepTypesText(step->step_types), "\n"));
  w->Write(absl::StrCat("Identifier:\t", step->identifier, "\n"));
  w->Write(absl::StrCat("Title:\t", step->title, "\n"));
  w->Write(absl::StrCat("Description:\t", step->description, "\n"));
  FlushOrDie(*w);
  // An empty list drops its heading too: with no inputs and two outputs, OUTPUTS follows the
  // description directly. The heading's leading newline supplies the blank line between sections.
  if (!step->inputs.empty()) {
    heading(env.out, "\nINPUTS\n");
    writeParamTable(env.out, step->inputs);
  }
  if (!step->outputs.empty()) {
    heading(env.out, "\nOUTPUTS\n");
    writeParamTable(env.out, step->outputs);
  }
  if (!step->constants.empty()) {
    heading(env.out, "\nCONSTANTS\n");
    writeConstTable(env.out, step->constants);
  }
  FlushOrDie(*w);
  return Ok();
}

}  // namespace ostcli::commands::pipeline
