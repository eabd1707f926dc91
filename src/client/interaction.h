#pragma once
// Interaction: sends an interaction token (from a search hit) back to the
// service with the kind of interaction, a weight and extra data. The call
// carries the client's credentials but not the project and collection.
//
// Thread rule: as safe for concurrent calls as its Client.

#include <cstdint>
#include <optional>
#include <string>

#include "client/call_context.h"
#include "client/value_convert.h"
#include "util/result.h"

namespace ostcli::client {

class Client;

struct InteractionOptions {
  std::string identifier;         // the kind: click, purchase, ...
  int32_t weight = 0;
  std::optional<StringMap> data;  // none sends no entries
};

class Interaction {
 public:
  explicit Interaction(const Client* c) : c_(c) {}

  // The token and identifier are sent as given, empty ones included. The
  // call's error is returned unchanged.
  Status ConsumeToken(const CallContext& ctx, const std::string& token,
                      const InteractionOptions& options) const;

 private:
  const Client* c_;
};

}  // namespace ostcli::client
