#pragma once
// Go's number-literal syntax rules shared by the option parser (integer
// options) and value detection (integer and float texts).
//
// Thread rule: pure functions.

#include <string_view>

namespace ostcli::util {

// Go's rule for underscores in a number literal read with base prefix 0
// (strconv's underscoreOK): each underscore sits between digits, or after a
// 0b/0o/0x prefix and before a digit. An optional leading sign is skipped.
bool UnderscoreOK(std::string_view s);

}  // namespace ostcli::util
