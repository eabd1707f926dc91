#include "cli/version.h"

// The build injects these at configure time; a build that does not still
// yields a binary that says so.
#ifndef OSTCLI_VERSION
#define OSTCLI_VERSION "dev"
#endif
#ifndef OSTCLI_BUILD_TIME
#define OSTCLI_BUILD_TIME "unknown"
#endif
#ifndef OSTCLI_BUILD_USER
#define OSTCLI_BUILD_USER "unknown"
#endif

namespace ostcli::cli {

const char* const kVersion = OSTCLI_VERSION;
const char* const kBuildTime = OSTCLI_BUILD_TIME;
const char* const kBuildUser = OSTCLI_BUILD_USER;

}  // namespace ostcli::cli
