/*
 * Builds call contexts by copying and puts them on a gRPC call. The With functions leave their
 * receiver unchanged and return an altered copy, so they can be chained, as NewContext does.
 * ApplyTo comes last and checks the metadata before it touches the call.
 */
#include "client/call_context.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "client/status.h"
#include "util/go_format.h"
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
  // Every earlier value goes and the new one lands at the end: project=a, x=1, project=b set to
  // project=c gives x=1, project=c.
  std::erase_if(out.metadata_, [&](const auto& kv) { return kv.first == k; });
  out.metadata_.emplace_back(std::move(k), std::string(value));
  return out;
}

CallContext CallContext::WithDeadline(absl::Time deadline) const {
  CallContext out = *this;
  out.deadline_ = deadline;
  return out;
}

namespace {

bool LegalKey(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.')) {
      return false;
    }
  }
  return true;
}

bool PrintableASCII(std::string_view v) {
  for (char c : v) {
    // Bytes from 0x80 up fail either way: they are below 0x20 where char is signed and above 0x7e
    // where it is not. An empty value passes.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace

Status CallContext::ApplyTo(grpc::ClientContext* call) const {
  constexpr int kInternal = static_cast<int>(Code::kInternal);
  for (const auto& [k, v] : metadata_) {
    if (!LegalKey(k)) {
      return StatusError(kInternal, absl::StrCat("header key ", util::Quote(k),
                                                 " contains illegal characters not in [0-9a-z-_.]"));
    }
    if (!absl::EndsWith(k, "-bin") && !PrintableASCII(v)) {
      return StatusError(kInternal, absl::StrCat("header key ", util::Quote(k),
                                                 " contains value with non-printable ASCII characters"));
    }
  }
  // A second loop, so that a bad later entry leaves the call without any of the earlier ones.
  for (const auto& [k, v] : metadata_) call->AddMetadata(k, v);
  if (deadline_.has_value()) call->set_deadline(absl::ToChronoTime(*deadline_));
  return Ok();
}

CallContext NewContext(const CallContext& ctx, std::string_view project,
                       std::string_view collection) {
  return ctx.WithMetadataSet("project", project).WithMetadataSet("collection", collection);
}

}  // namespace ostcli::client
