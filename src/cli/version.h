#pragma once
// The three values fixed when ostcli is built, printed by `ostcli version`.
//
// Thread rule: constants.

namespace ostcli::cli {

extern const char* const kVersion;    // the release version of the project
extern const char* const kBuildTime;  // RFC 3339, UTC
extern const char* const kBuildUser;  // the account that configured the build

}  // namespace ostcli::cli
