/*
 * Hands out the build-time endpoint, its host part and the user-agent token.
 */
#include "client/settings.h"

namespace ostcli::client {

namespace {
constexpr std::string_view kDefaultEndpoint = OSTCLI_DEFAULT_ENDPOINT;
constexpr std::string_view kUserAgent = OSTCLI_USER_AGENT;
}  // namespace

std::string_view DefaultEndpoint() { return kDefaultEndpoint; }

std::string_view DefaultHostName() {
  // Cuts at the last colon: "host:443" gives "host", "[::1]:443" gives "[::1]".
  const size_t colon = kDefaultEndpoint.rfind(':');
  return colon == std::string_view::npos ? kDefaultEndpoint : kDefaultEndpoint.substr(0, colon);
}

std::string_view UserAgentToken() { return kUserAgent; }

}  // namespace ostcli::client
