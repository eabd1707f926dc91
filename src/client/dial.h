#pragma once
// The settings a Client's channel is opened with, and the dial options
// that change them. Client::New applies the defaults (user agent, TLS with
// the system's roots and the default host name as TLS server name), then
// the caller's options in order: a later option wins where two set the
// same thing.
//
// Thread rule: used while a Client is built, on one thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "grpcpp/security/credentials.h"
#include "grpcpp/support/channel_arguments.h"

namespace ostcli::client {

// Credentials are held as recipes: making a gRPC credentials object starts
// gRPC (its threads and timers), which waits for the channel's first use.
struct DialSettings {
  using TransportRecipe = std::function<std::shared_ptr<grpc::ChannelCredentials>()>;
  using CallRecipe = std::function<std::shared_ptr<grpc::CallCredentials>()>;

  // Transport security of the channel; empty means none was chosen, which
  // New refuses.
  TransportRecipe transport;
  // False for a plain-text transport: per-call credentials then refuse to
  // open the channel, so a key secret never travels in clear.
  bool transport_secure = false;
  // Per-call credentials, composed onto the transport in order.
  std::vector<CallRecipe> call_credentials;
  grpc::ChannelArguments args;
};

// The user-agent token (gRPC adds its own after it).
DialOption UserAgent(std::string token);
// TLS with the given root certificates (empty: the system's roots, or the
// file named by GRPC_DEFAULT_SSL_ROOTS_FILE_PATH), verifying the server
// certificate against server_name.
DialOption TransportTLS(std::string root_pem, std::string server_name);
// A plain-text transport. Only for tests and local tools: it cannot carry
// credentials.
DialOption InsecureTransport();

// The per-call credentials that put credentials->creds() in the
// "authorization" metadata of every call; they require a TLS transport.
std::shared_ptr<grpc::CallCredentials> PerRPCCredentials(
    std::shared_ptr<const Credentials> credentials);

}  // namespace ostcli::client
