#pragma once
// The command groups (schema, record, pipeline, interaction, csv) and the
// client of a profile: the words that may call the service. Linked into the
// service program (service_main.cc) and the documentation writer only, so
// that ostcli itself starts without the RPC runtime (service_program.h).
//
// Thread rule: constants.

#include <span>

#include "cli/app.h"
#include "commands/common/command.h"

namespace ostcli::cli {

extern const ServiceWords kServiceWords;

// The groups' words and their Run functions.
std::span<const commands::Subcommand> GroupTable();

}  // namespace ostcli::cli
