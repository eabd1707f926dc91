#pragma once
// CallContext: what a caller hands to every service operation, the C++
// counterpart of a call context: outgoing call metadata and an optional
// deadline. A default-made context is the background context (no metadata,
// no deadline).
//
// NewContext adds the "project" and "collection" metadata that every call
// except interactions carries; the client's own operations do this
// themselves, so a caller passes a background context.
//
// Thread rule: plain values; each call makes its own copy.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "util/result.h"

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace ostcli::client {

class CallContext {
 public:
  using Metadata = std::vector<std::pair<std::string, std::string>>;

  CallContext() = default;

  // Outgoing metadata in the order added; keys are lower case.
  const Metadata& metadata() const { return metadata_; }
  bool has_metadata() const { return !metadata_.empty(); }

  // A copy with one more value for key (lower-cased).
  CallContext WithMetadata(std::string_view key, std::string_view value) const;
  // A copy in which key (lower-cased) has exactly this one value.
  CallContext WithMetadataSet(std::string_view key, std::string_view value) const;
  // A copy that ends its call at deadline.
  CallContext WithDeadline(absl::Time deadline) const;

  const std::optional<absl::Time>& deadline() const { return deadline_; }

  // Puts the metadata and the deadline on a gRPC call. Metadata gRPC
  // cannot send (a key outside [0-9a-z-_.], or a value with characters
  // outside printable ASCII, for keys not ending in "-bin") fails with
  // Internal before anything is sent, as gRPC would otherwise end the
  // process.
  Status ApplyTo(grpc::ClientContext* call) const;

 private:
  Metadata metadata_;
  std::optional<absl::Time> deadline_;
};

// ctx with "project" = project and "collection" = collection as outgoing
// metadata, replacing any values these keys had and keeping every other
// key. Values are sent as they are, empty ones included.
CallContext NewContext(const CallContext& ctx, std::string_view project,
                       std::string_view collection);

}  // namespace ostcli::client
