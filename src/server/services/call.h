#pragma once
// What every call of ostrel-local does first: check the credentials and the
// "project"/"collection" metadata, and turn errors into gRPC statuses.
//
// Thread rule: ServerState is built before serving and then only read (the
// store serialises its own access); the functions are called from any
// thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <grpcpp/grpcpp.h>

#include "server/engine/search.h"
#include "server/keys.h"
#include "google/protobuf/struct.pb.h"
#include "server/store/store.h"
#include "server/variables.h"
#include "util/result.h"

namespace ostcli::server {

// Lets reads run a few at a time, in the order they came. With more reads
// running than there are cores, every read is stretched by all the others
// and the scheduler's time slices decide which finish late; queued in
// order, a read waits for those ahead of it and then runs undisturbed.
class ReadGate {
 public:
  // slots <= 0: one per core, and at least two.
  explicit ReadGate(int slots = 0);
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  // Waits for a slot. False, holding none, once stop says the call's work
  // must end before a slot came.
  bool Enter(store::StopCheck& stop);
  // Frees the slot that Enter took.
  void Leave();
  // Calls waiting in Enter.
  int Waiting();

 private:
  struct Waiter {
    std::condition_variable cv;
    bool admitted = false;
  };
  std::mutex mu_;
  int free_;
  std::deque<Waiter*> queue_;  // GUARDED_BY(mu_)
};

struct ServerState {
  KeyRing keys;
  std::unique_ptr<store::Store> store;
  int default_page_size = 100;
  // Calls being handled, so that a shutdown can let them finish.
  std::atomic<int> active_calls{0};
  // Set when a shutdown's grace period is over: searches still running
  // stop as if cancelled.
  std::atomic<bool> cancel_all{false};
  // Record writes are taken together and answered by the one thread of
  // their queue (the async API) rather than by a thread waiting for each.
  bool async_writes = true;
  // The key that signs interaction tokens, kept with the data so that
  // tokens stay valid over a restart; read on first use.
  std::mutex token_mu;
  std::string token_key;
  // Recent search outcomes (see search::ResultCache).
  search::ResultCache results;
  // Admits the reads of ReadInCollection.
  ReadGate reads;
};

// Counts one call as active for its lifetime.
class ActiveCall {
 public:
  explicit ActiveCall(ServerState& state) : state_(state) { ++state_.active_calls; }
  ~ActiveCall() { --state_.active_calls; }
  ActiveCall(const ActiveCall&) = delete;
  ActiveCall& operator=(const ActiveCall&) = delete;

 private:
  ServerState& state_;
};

inline constexpr int kMaxPageSize = 1000;

// The (project, collection) of a call.
struct Scope {
  std::string project;
  std::string collection;
};

// Unauthenticated ("invalid credentials") unless the call's authorization
// is an accepted key; then, when need_scope, InvalidArgument unless both
// "project" and "collection" are present and non-empty.
Result<Scope> CheckCall(const grpc::ServerContextBase* ctx, const ServerState& state, bool need_scope = true);

// The gRPC status of an error: its code (Internal when it has none) and its
// text.
grpc::Status ToStatus(const Status& s);

// page_size 0 means the default, larger than kMaxPageSize is capped,
// negative is InvalidArgument.
Result<int> PageSize(const ServerState& state, int32_t requested);
// A page token: "" is the start (0), otherwise the decimal position the
// previous page ended at. Anything else is InvalidArgument.
Result<int64_t> PageToken(const std::string& token);

// Runs fn(tx, coll) in a read transaction for the call's collection after
// CheckCall (a collection seen for the first time is created first). The
// work stops with DeadlineExceeded once the call's deadline has passed,
// and with Cancelled once the client cancelled it or the server stops.
// generation is the store's generation read before the read transaction
// began (for the result cache).
grpc::Status ReadInCollection(const grpc::ServerContext* ctx, ServerState& state,
                              const std::function<Status(store::Tx&, int64_t coll, uint64_t generation)>& fn);

// Runs fn(tx, coll) in one store transaction for the call's collection
// after CheckCall, and returns its status as a gRPC status.
grpc::Status RunInCollection(const grpc::ServerContext* ctx, ServerState& state,
                             const std::function<Status(store::Tx&, int64_t coll)>& fn);

// Calls of the async API taken together: each is checked (CheckCall), and
// those that pass run as by RunInCollection, sharing a group of writes.
// status gets each call's result. The calls count as active meanwhile.
struct CollectionCall {
  const grpc::ServerContextBase* ctx = nullptr;
  std::function<Status(store::Tx&, int64_t coll)> fn;
  grpc::Status status;
};
void RunAllInCollection(ServerState& state, std::vector<CollectionCall>& calls);

// A request's values as variables: texts as they are, numbers in their
// shortest form, booleans as true/false, null as "". Lists and structs are
// InvalidArgument.
Result<Variables> VariablesOf(const ::google::protobuf::Struct& s);
// InvalidArgument when a variable of a search is longer than
// kMaxVariableBytes.
Status CheckSearchVariables(const Variables& vars);
// The variables as a response's values (all texts).
void StructOf(const Variables& vars, ::google::protobuf::Struct* out);

}  // namespace ostcli::server
