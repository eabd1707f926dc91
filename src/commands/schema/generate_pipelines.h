#pragma once
// `ostcli schema generate-pipelines`: reads a schema document and writes the
// standard record, query and autocomplete pipelines into one YAML file.
// The schema group's dispatcher (schema_group.cc) calls RunGeneratePipelines
// with the arguments after the word "generate-pipelines"; the command works
// offline and needs no client.
//
// Thread rule: called on the main thread.

#include "commands/common/command.h"
#include "util/result.h"

namespace ostcli::commands::schema {

// Parses the generate-pipelines options from args (exits 2 on a bad option,
// 0 after -h), reads the schema, writes the output file. Prints nothing on
// success; every failure is returned.
Status RunGeneratePipelines(CommandEnv& env, const Args& args);

}  // namespace ostcli::commands::schema
