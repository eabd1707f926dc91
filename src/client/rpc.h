#pragma once
// Helpers for calls through the generated stubs on a Client's channel.
//
//   grpc::ClientContext call;
//   OSTCLI_RETURN_IF_ERROR(client->NewContext(ctx).ApplyTo(&call));
//   grpc::Status st = Stub::NewStub(channel)->Method(&call, req, &resp);
//   if (!st.ok()) return client::FromGrpc(st);
//
// Thread rule: pure functions.

#include "client/status.h"
#include "grpcpp/support/status.h"
#include "util/result.h"

namespace ostcli::client {

// The error of a failed call: "rpc error: code = <Name> desc = <message>"
// with the code. REQUIRES: !status.ok().
inline Error FromGrpc(const grpc::Status& status) {
  return StatusError(static_cast<int>(status.error_code()), status.error_message());
}

// Ok for an ok status, else FromGrpc.
inline Status CheckGrpc(const grpc::Status& status) {
  if (status.ok()) return Ok();
  return FromGrpc(status);
}

}  // namespace ostcli::client
