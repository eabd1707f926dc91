#pragma once
// Settings fixed when the program is built (CMake cache variables
// OSTCLI_DEFAULT_ENDPOINT and OSTCLI_USER_AGENT).
//
// Thread rule: constants.

#include <string_view>

namespace ostcli::client {

// The endpoint used when none is given, host:port.
std::string_view DefaultEndpoint();
// Its host: the name every server certificate is verified against.
std::string_view DefaultHostName();
// The user-agent token that names this client.
std::string_view UserAgentToken();

}  // namespace ostcli::client
