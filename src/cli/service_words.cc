#include "cli/service_words.h"

#include "commands/csv/csv_group.h"
#include "commands/interaction/interaction_group.h"
#include "commands/pipeline/pipeline_group.h"
#include "commands/record/record_group.h"
#include "commands/schema/schema_group.h"
#include "profile/client_from_profile.h"

namespace ostcli::cli {

namespace {

// One row per group of the front end's table (kWords in app.cc), which says
// what the word needs and where the usage line lists it.
constexpr commands::Subcommand kGroups[] = {
    {"schema", commands::schema::Run},     {"record", commands::record::Run},
    {"pipeline", commands::pipeline::Run}, {"interaction", commands::interaction::Run},
    {"csv", commands::csv::Run},
};

commands::CommandRun findGroup(std::string_view word) {
  for (const commands::Subcommand& g : kGroups) {
    if (g.word == word) return g.run;
  }
  return nullptr;
}

}  // namespace

const ServiceWords kServiceWords = {.group = findGroup, .client_from_profile = profile::ClientFromProfile};

std::span<const commands::Subcommand> GroupTable() { return kGroups; }

}  // namespace ostcli::cli
