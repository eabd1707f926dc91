/*
 * Copies a token and its options into one ConsumeToken request and sends it through
 * internal::Unary, whose status goes straight back to the caller; the response is received but not
 * read.
 */
#include "client/interaction.h"

#include "client/client.h"
#include "client/internal/unary.h"
#include "ostrel/interaction/v2/interaction.grpc.pb.h"
#include "ostrel/interaction/v2/interaction.pb.h"

namespace ostcli::client {

namespace interactionpb = ::ostrel::interaction::v2;

Status Interaction::ConsumeToken(const CallContext& ctx, const std::string& token,
                                 const InteractionOptions& options) const {
  interactionpb::ConsumeTokenRequest req;
  req.set_token(token);
  req.set_identifier(options.identifier);
  req.set_weight(options.weight);
  // Without data the map field is left alone, so the request looks the same as one built from a
  // present but empty map.
  if (options.data.has_value()) {
    req.mutable_data()->insert(options.data->begin(), options.data->end());
  }
  interactionpb::ConsumeTokenResponse resp;
  // The caller's context as it is: interactions are not scoped to the
  // project and collection.
  return internal::Unary<interactionpb::Interaction>(
      *c_, ctx, &interactionpb::Interaction::Stub::ConsumeToken, req, &resp);
}

}  // namespace ostcli::client
