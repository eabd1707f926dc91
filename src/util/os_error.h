#pragma once
// Operating-system errors in the words the program's messages use:
// "open products.csv: no such file or directory".
//
// Thread rule: pure functions.

#include <string>
#include <string_view>

#include "util/result.h"

namespace ostcli::util {

// The reason for an errno value, starting in lower case as it does inside
// a message ("no such file or directory"); a leading all-capital word such
// as "RPC" keeps its case.
std::string OsErrorText(int err);

// "op path: reason", e.g. PathError("open", "s.json", ENOENT).
std::string PathErrorText(std::string_view op, std::string_view path, int err);
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace ostcli::util
