#pragma once
// ostrel-local as a library: the options, the data folder, the keys, the
// TLS material and the gRPC server serving every service of this part of
// the protocol. main() only parses the command line, prints the start-up
// lines and waits for a signal; tests start servers in-process.
//
// Thread rule: Start, Shutdown and the destructor are called from one
// thread; the server serves calls on gRPC's threads.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/keys.h"
#include "server/tls_material.h"
#include "util/result.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace ostcli::server {

struct ServerState;
class AsyncService;

struct ServerOptions {
  // Address to listen on; port 0 picks a free port.
  std::string listen = "127.0.0.1:7443";
  // Folder of the database (ostrel.db), the generated key and, by default,
  // the TLS material. Empty: everything in memory (TLS material in a fresh
  // temporary folder).
  std::string data_dir;
  // Accepted keys. Empty: one generated key (kept in data_dir when set).
  std::vector<AccessKey> keys;
  // Folder of ca.pem, server.pem, server-key.pem; default data_dir/tls.
  std::string tls_dir;
  // Page size of listings that ask for none.
  int page_size = 100;
  // How long every call waits before it is handled, standing in for the
  // network distance of the hosted service.
  std::chrono::nanoseconds latency{0};
};

// Checks the form of a listen address ("host:port", "[v6]:port", ":port"):
// a port from 0 to 65535. The error reads "address ADDR: invalid port".
Status CheckListenAddress(std::string_view address);

class Listener;
class LatencyGate;

class LocalServer {
 public:
  // Binds the address (exclusively: an address in use is an error, never a
  // port shared with another server), checks and opens the store, prepares
  // keys and TLS material, and starts serving.
  static Result<std::unique_ptr<LocalServer>> Start(ServerOptions options);
  ~LocalServer();

  // The address served, with the port actually bound ("127.0.0.1:40123").
  const std::string& address() const { return address_; }
  // Absolute path of the CA certificate clients must trust.
  const std::string& ca_path() const { return ca_path_; }
  const TlsMaterial& tls() const { return tls_; }
  // The generated key, when no key was given.
  const AccessKey* generated_key() const { return generated_ ? &generated_key_ : nullptr; }

  // Stops accepting connections, lets the calls under way finish (at most
  // `grace_seconds`), cancels what still runs, then closes the store.
  void Shutdown(int grace_seconds = kShutdownGraceSeconds);

  // With -latency, the most calls that were under way at once (counted from
  // their arrival to their end); -1 without it.
  int most_calls_in_flight() const;

  // How long a shutdown lets calls under way finish.
  static constexpr int kShutdownGraceSeconds = 10;

 private:
  LocalServer();
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<LatencyGate> latency_;
  std::unique_ptr<ServerState> state_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  // Before server_: a queue outlives the server that fills it.
  std::vector<std::unique_ptr<AsyncService>> async_services_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_, ca_path_, temp_tls_dir_;
  TlsMaterial tls_;
  AccessKey generated_key_;
  bool generated_ = false;
  bool stopped_ = false;
};

}  // namespace ostcli::server
