#pragma once
// Client: the connection to the search service for one project and
// collection.
//
// A Client owns one gRPC channel. New checks and prepares it without
// touching the network; the channel object itself is made on first use, so
// a command that never calls the service never starts gRPC's threads.
// Connection failures surface on the first call, as Unavailable.
// Every call carries the project and collection as call metadata (except
// interactions) and, when credentials are given, the "authorization"
// metadata "keysecret <key id> <secret>", sent only over TLS. The TLS server
// name is always the default host name, whatever endpoint is dialled; a
// private CA is trusted through gRPC's GRPC_DEFAULT_SSL_ROOTS_FILE_PATH.
//
//   OSTCLI_TRY(std::unique_ptr<client::Client> c,
//              client::Client::New("proj", "coll",
//                  {client::WithCredentials(client::KeyCredentials(id, secret))}));
//   OSTCLI_TRY(client::Record r, c->GetRecord({}, client::NewKey("id", v)));
//
// Service errors come back as Error values with the gRPC code (see
// client/status.h): "rpc error: code = NotFound desc = ...".
//
// Thread rule: a Client is safe for concurrent calls from many threads
// (its fields never change after New); Close once, after the last call.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/call_context.h"
#include "client/record.h"
#include "util/result.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace ostcli::client {

class Schema;
class Interaction;
class Pipeline;
class InternalQuery;
struct DialSettings;

// One gRPC dial option: changes the settings the channel is opened with
// (see client/dial.h for the settings and ready-made options).
using DialOption = std::function<void(DialSettings*)>;

// What options may change while a Client is built.
struct ClientOptions {
  std::string endpoint;                   // host:port
  std::vector<DialOption> dial_options;   // applied in order when dialling
};
using Opt = std::function<void(ClientOptions*)>;

// The source of the "authorization" call metadata.
class Credentials {
 public:
  virtual ~Credentials() = default;
  // The value of the "authorization" metadata.
  virtual std::string creds() const = 0;
};

// "keysecret " + key_id + " " + key_secret; neither part checked or escaped.
std::shared_ptr<const Credentials> KeyCredentials(std::string key_id, std::string key_secret);

// Sets the endpoint (host:port); a later option wins.
Opt WithEndpoint(std::string endpoint);
// Appends a dial option.
Opt WithDialOption(DialOption option);
// Attaches the credentials to every call. They are sent only over TLS: a
// channel without transport security refuses to open with them.
Opt WithCredentials(std::shared_ptr<const Credentials> credentials);

class Client {
 public:
  // Opens the channel to the default endpoint, or to the one an option
  // sets, with the default options (endpoint, user agent, TLS) followed by
  // options. Fails only when the channel cannot be opened (for example, on
  // dial options that conflict).
  static Result<std::unique_ptr<Client>> New(std::string project, std::string collection,
                                             std::vector<Opt> options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Project() const { return project_; }
  const std::string& Collection() const { return collection_; }
  const std::string& Endpoint() const { return endpoint_; }

  // The channel, for calls through the generated stubs (made now if no
  // call has made it yet); nullptr after Close. Such calls put ctx.ApplyTo (checking its result) on their grpc::ClientContext with a
  // context made by NewContext, and turn a failed grpc::Status into an
  // Error with client/rpc.h.
  std::shared_ptr<grpc::Channel> ClientConn() const;

  // The channel, or the Canceled error of a closed client.
  Result<std::shared_ptr<grpc::Channel>> Conn() const;

  // Closes the channel. Calls made afterwards fail with Canceled; a second
  // Close reports the same error.
  Status Close();

  // ctx with this client's "project" and "collection" metadata.
  CallContext NewContext(const CallContext& ctx) const;

  // Handles: small values that hold this client (which must outlive them).
  client::Schema Schema() const;
  client::Interaction Interaction() const;
  client::Pipeline Pipeline(std::string name, std::string version) const;
  client::InternalQuery InternalQuery() const;

  // --- Records and keys ---

  // The record with this key. A missing record is the service's error
  // (NotFound), unchanged.
  Result<Record> GetRecord(const CallContext& ctx, const std::optional<Key>& key) const;
  // Sets fields of the record with this key; every mutation is converted
  // before the call.
  Status MutateRecord(const CallContext& ctx, const std::optional<Key>& key,
                      const std::vector<FieldMutationPtr>& mutations) const;
  Status DeleteRecord(const CallContext& ctx, const std::optional<Key>& key) const;
  // One page of keys of field; limit 0 lets the service choose the page
  // size; an empty cursor asks for the first page.
  struct KeyPage {
    std::vector<std::optional<Key>> keys;
    Cursor next;
  };
  Result<KeyPage> ListKeys(const CallContext& ctx, std::string_view field, int32_t limit,
                           const Cursor& cursor) const;
  // Every key of field, page by page. No request until the first Next.
  KeyIterator Keys(const CallContext& ctx, std::string field) const;

  // --- Engine scores of terms ---

  // terms[i] is scored with counts[i] and scores[i]; the three lists must be
  // of one length ("number of terms, counts and scores do not match").
  Status SetScores(const CallContext& ctx, const std::optional<Key>& key,
                   const std::vector<std::string>& terms, const std::vector<int64_t>& counts,
                   const std::vector<float>& scores) const;
  Status IncrementScores(const CallContext& ctx, const std::optional<Key>& key,
                         const std::vector<std::string>& terms,
                         const std::vector<int64_t>& counts,
                         const std::vector<float>& scores) const;

 private:
  Client(std::string project, std::string collection);
  CallContext newContext(const CallContext& ctx) const { return NewContext(ctx); }
  Status scores(bool increment, const CallContext& ctx, const std::optional<Key>& key,
                const std::vector<std::string>& terms, const std::vector<int64_t>& counts,
                const std::vector<float>& scores) const;

  friend class KeyIterator;
  friend class client::Schema;
  friend class client::Interaction;
  friend class client::Pipeline;
  friend class client::InternalQuery;

  struct Dial;  // what the channel is made from

  const std::string project_;
  const std::string collection_;
  std::string endpoint_;
  std::unique_ptr<const Dial> dial_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<grpc::Channel> channel_;  // guarded by mu_
  bool closed_ = false;                             // guarded by mu_
};

}  // namespace ostcli::client
