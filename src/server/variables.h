#pragma once
// The variable map of one pipeline run: the request's values, read and
// written by the steps, returned as the response's values.
//
// Thread rule: a Variables map belongs to one call.

#include <map>
#include <string>

namespace ostcli::server {

using Variables = std::map<std::string, std::string, std::less<>>;

}  // namespace ostcli::server
