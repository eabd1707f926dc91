#pragma once
// The service client of a saved profile, and the function
// that closes it.
//
// The close function is never empty, so a caller may always call it: after
// a failed build it does nothing. When closing the connection fails it
// writes "error closing Client: ERR" through the standard log.
//
// Thread rule: call from one thread; the client it yields is safe for
// concurrent calls.

#include <functional>
#include <memory>
#include <optional>

#include "profile/profile_store.h"
#include "util/result.h"

namespace ostcli::client {
class Client;
}  // namespace ostcli::client

namespace ostcli::profile {

struct ProfileClient {
  std::shared_ptr<client::Client> client;  // null when building failed
  std::function<void()> close = [] {};     // always callable
  std::optional<Error> error;              // set when building failed
};

// Builds the client of profile: endpoint when set; key credentials when
// there is no token and both key id and secret are set; then "project not
// set" or "collection not set" when one is empty; otherwise the client
// (the connection is opened without waiting for it).
ProfileClient ClientFromProfile(const Profile& profile);

}  // namespace ostcli::profile
