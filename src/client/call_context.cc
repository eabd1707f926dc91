#include "client/call_context.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "grpcpp/client_context.h"

namespace ostcli::client {

CallContext CallContext::WithMetadata(std::string_view key, std::string_view value) const {
  CallContext out = *this;
  out.metadata_.emplace_back(absl::AsciiStrToLower(std::string(key)), std::string(value));
  return out;
}

CallContext CallContext::WithMetadataSet(std::string_view key, std::string_view value) const {
  CallContext out = *this;
  std::string k = absl::AsciiStrToLower(std::string(key));
  std::erase_if(out.metadata_, [&](const auto& kv) { return kv.first == k; });
  out.metadata_.emplace_back(std::move(k), std::string(value));
  return out;
}

CallContext CallContext::WithDeadline(absl::Time deadline) const {
  CallContext out = *this;
  out.deadline_ = deadline;
  return out;
}

void CallContext::ApplyTo(grpc::ClientContext* call) const {
  for (const auto& [k, v] : metadata_) call->AddMetadata(k, v);
  if (deadline_.has_value()) call->set_deadline(absl::ToChronoTime(*deadline_));
}

CallContext NewContext(const CallContext& ctx, std::string_view project,
                       std::string_view collection) {
  return ctx.WithMetadataSet("project", project).WithMetadataSet("collection", collection);
}

}  // namespace ostcli::client
