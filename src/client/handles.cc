// The small handles a Client hands out.
#include "client/client.h"
#include "client/field.h"
#include "client/interaction.h"
#include "client/pipeline.h"
#include "client/query_builder.h"

namespace ostcli::client {

// Builds the handles by passing each constructor this Client's own address, so the Client must
// still exist when an Interaction or Pipeline handle makes a call; Pipeline also takes over its
// strings.
client::Schema Client::Schema() const { return client::Schema(this); }
client::Interaction Client::Interaction() const { return client::Interaction(this); }
client::Pipeline Client::Pipeline(std::string name, std::string version) const {
  return client::Pipeline(this, std::move(name), std::move(version));
}
client::InternalQuery Client::InternalQuery() const { return client::InternalQuery(this); }

}  // namespace ostcli::client
