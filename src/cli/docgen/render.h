#pragma once
// The texts written from a Program: bash and zsh completion files and the
// generated sections of a manual page.
//
// Thread rule: pure functions.

#include <string>

#include "cli/docgen/model.h"
#include "util/result.h"

namespace ostcli::cli::docgen {

// A bash completion file defining one function and its `complete` line.
std::string BashCompletion(const Program& p);

// A zsh completion function file (#compdef).
std::string ZshCompletion(const Program& p);

// The manual page: the hand-written page template with @VERSION@ and
// @DATE@ replaced and its line ".\" @GENERATED@" replaced by the commands
// (a program with command words) or the options (one without).
Result<std::string> ManPage(const Program& p, const std::string& page_template, const std::string& version,
                            const std::string& date);

}  // namespace ostcli::cli::docgen
