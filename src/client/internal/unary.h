#pragma once
// One unary call through a generated stub on a Client's channel, with the
// context's metadata and deadline; a failed status becomes the service
// error (client/status.h).
//
// Thread rule: as Client.

#include "client/call_context.h"
#include "client/client.h"
#include "client/rpc.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"

namespace ostcli::client::internal {

template <class Service, class Req, class Resp>
Status Unary(const Client& c, const CallContext& ctx,
             grpc::Status (Service::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
             const Req& req, Resp* resp) {
  OSTCLI_TRY(std::shared_ptr<grpc::Channel> channel, c.Conn());
  grpc::ClientContext call;
  OSTCLI_RETURN_IF_ERROR(ctx.ApplyTo(&call));
  typename Service::Stub stub(channel);
  return CheckGrpc((stub.*method)(&call, req, resp));
}

}  // namespace ostcli::client::internal
