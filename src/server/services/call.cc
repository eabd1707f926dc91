/*
 * Carries a call from its metadata to its gRPC status: key and scope are checked, the handler's
 * function runs in a store transaction, and its error is translated. Writes go to the store singly
 * or as a group. Reads first queue for a slot of the gate in ServerState, then run under a stop
 * check. Smaller helpers parse paging fields and convert between protobuf structs and variables.
 */
#include "server/services/call.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <thread>

#include "absl/strings/str_cat.h"
#include "server/codes.h"
#include "util/go_format.h"

namespace ostcli::server {
namespace {

namespace pb = ::google::protobuf;

// The first value of a metadata key, if present.
bool metadata(const grpc::ServerContextBase* ctx, const char* key, std::string_view* out) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(key);
  // On a missing key out stays untouched. On success it points into the context's metadata, so it
  // must not outlive the call.
  if (it == md.end()) return false;
  *out = std::string_view(it->second.data(), it->second.size());
  return true;
}

// The stop check of a call: its deadline, its cancellation by the client,
// and the server's shutdown (which cancels every call).
class CallStop final : public store::StopCheck {
 public:
  CallStop(const grpc::ServerContext* ctx, const ServerState& state)
      : ctx_(ctx), state_(state), deadline_(ctx->deadline()) {}
  // Asked often (every few documents of a search): the clock and the
  // server's flag each time, gRPC's cancellation (which takes a lock) at
  // most once a millisecond.
  bool Stopped() override {
    // The first reason found sticks, so Reason() agrees with the answer that stopped the work. The
    // deadline is tested first and wins over a shutdown seen at the same moment.
    if (why_ == 0) {
      const auto now = std::chrono::system_clock::now();
      if (now >= deadline_) {
        why_ = kDeadlineExceeded;
      } else if (state_.cancel_all.load(std::memory_order_relaxed)) {
        why_ = kCancelled;
      } else if (now >= next_cancel_check_) {
        // The next check time starts at the epoch, so the first poll asks gRPC at once. After a
        // check at 5.0 ms, a poll at 5.4 ms skips it and one at 6.0 ms asks again.
        next_cancel_check_ = now + std::chrono::milliseconds(1);
        if (ctx_->IsCancelled()) why_ = kCancelled;
      }
    }
    return why_ != 0;
  }
  Error Reason() override {
    return why_ == kDeadlineExceeded ? Error::WithCode(kDeadlineExceeded, "search stopped: deadline exceeded")
                                     : Error::WithCode(kCancelled, "search stopped: call cancelled");
  }

 private:
  const grpc::ServerContext* ctx_;
  const ServerState& state_;
  std::chrono::system_clock::time_point deadline_;
  std::chrono::system_clock::time_point next_cancel_check_{};
  int why_ = 0;
};

// Holds a slot of the read gate for its lifetime.
class GateSlot {
 public:
  GateSlot(ReadGate& gate, store::StopCheck& stop) : gate_(gate), held_(gate.Enter(stop)) {}
  ~GateSlot() {
    // A failed Enter took no slot; calling Leave for it would raise the count above the gate's
    // size.
    if (held_) gate_.Leave();
  }
  GateSlot(const GateSlot&) = delete;
  GateSlot& operator=(const GateSlot&) = delete;
  bool held() const { return held_; }

 private:
  ReadGate& gate_;
  const bool held_;
};

int slotsFor(int slots) {
  if (slots > 0) return slots;
  // hardware_concurrency may return 0 when the count is unknown, which gives 2 here; 8 cores give
  // 8.
  return std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace

ReadGate::ReadGate(int slots) : free_(slotsFor(slots)) {}

bool ReadGate::Enter(store::StopCheck& stop) {
  std::unique_lock<std::mutex> lock(mu_);
  // A newcomer may not overtake calls already queued, even if a slot were free.
  if (free_ > 0 && queue_.empty()) {
    --free_;
    return true;
  }
  Waiter me;
  // The queue points at this stack frame, so the entry must be gone before Enter returns: Leave
  // pops it on admission, the stop branch erases it.
  queue_.push_back(&me);
  while (!me.admitted) {
    // The wait wakes now and then to ask stop: a cancellation comes
    // without a signal.
    me.cv.wait_for(lock, std::chrono::milliseconds(20));
    // Admission wins over a stop: once Leave has handed over the slot, Enter must return true or
    // the slot would be lost.
    if (!me.admitted && stop.Stopped()) {
      queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
      return false;
    }
  }
  return true;
}

int ReadGate::Waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(queue_.size());
}

void ReadGate::Leave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (queue_.empty()) {
    ++free_;
    return;
  }
  Waiter* next = queue_.front();
  queue_.pop_front();
  // The slot passes straight to the oldest waiter and free_ stays as it is. With 2 slots taken and
  // one call waiting, free_ remains 0 and two calls still run.
  next->admitted = true;
  // Notify while mu_ is held: after an unlock the waiter could wake by its timeout, return and
  // destroy the condition variable first.
  next->cv.notify_one();
}

Result<Scope> CheckCall(const grpc::ServerContextBase* ctx, const ServerState& state, bool need_scope) {
  std::string_view auth;
  // The key is tested before the scope, so a call lacking both gets Unauthenticated.
  if (!metadata(ctx, "authorization", &auth) || !state.keys.Accepts(auth)) {
    return Error::WithCode(kUnauthenticated, "invalid credentials");
  }
  Scope scope;
  if (!need_scope) return scope;
  std::string_view v;
  if (!metadata(ctx, "project", &v) || v.empty()) return InvalidArgument("missing \"project\" metadata");
  scope.project = std::string(v);
  if (!metadata(ctx, "collection", &v) || v.empty()) return InvalidArgument("missing \"collection\" metadata");
  scope.collection = std::string(v);
  return scope;
}

grpc::Status ToStatus(const Status& s) {
  if (s.ok()) return grpc::Status::OK;
  int code = s.error().Code().value_or(kInternal);
  // The cast needs the codes of server/codes.h to have the numbers of grpc::StatusCode.
  return grpc::Status(static_cast<grpc::StatusCode>(code), s.error().Text());
}

Result<int> PageSize(const ServerState& state, int32_t requested) {
  if (requested < 0) return InvalidArgument(absl::StrCat("page_size ", requested, " is negative"));
  if (requested == 0) return state.default_page_size;
  // With a maximum of 1000, a request for 5000 gives 1000 and one for 20 gives 20. The configured
  // default above is not capped.
  return requested > kMaxPageSize ? kMaxPageSize : static_cast<int>(requested);
}

Result<int64_t> PageToken(const std::string& token) {
  if (token.empty()) return int64_t{0};
  int64_t v = 0;
  auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  // The whole text must be a number: "12x" leaves p short of the end, a value too big for int64
  // sets ec, and "-5" parses but is negative.
  if (ec != std::errc() || p != token.data() + token.size() || v < 0) {
    return InvalidArgument("invalid page_token");
  }
  return v;
}

grpc::Status RunInCollection(const grpc::ServerContext* ctx, ServerState& state,
                             const std::function<Status(store::Tx&, int64_t coll)>& fn) {
  ActiveCall active(state);
  auto scope = CheckCall(ctx, state);
  if (!scope.ok()) return ToStatus(scope.error());
  return ToStatus(state.store->Run([&](store::Tx& tx) -> Status {
    OSTCLI_TRY(int64_t coll, tx.Collection(scope->project, scope->collection));
    return fn(tx, coll);
  }));
}

void RunAllInCollection(ServerState& state, std::vector<CollectionCall>& calls) {
  state.active_calls += static_cast<int>(calls.size());
  std::vector<std::function<Status(store::Tx&)>> fns;
  std::vector<CollectionCall*> running;
  fns.reserve(calls.size());
  running.reserve(calls.size());
  for (CollectionCall& c : calls) {
    auto scope = CheckCall(c.ctx, state);
    if (!scope.ok()) {
      c.status = ToStatus(scope.error());
      continue;
    }
    fns.push_back([scope = std::move(*scope), &c](store::Tx& tx) -> Status {
      OSTCLI_TRY(int64_t coll, tx.Collection(scope.project, scope.collection));
      return c.fn(tx, coll);
    });
    // running[i] and fns[i] belong to the same call, and rejected calls are in neither. If the
    // second of three calls fails its check, results[1] belongs to the third. The functions point
    // into calls, which must not be resized before RunAll returns.
    running.push_back(&c);
  }
  if (!fns.empty()) {
    std::vector<Status> results = state.store->RunAll(fns);
    for (size_t i = 0; i < running.size(); ++i) running[i]->status = ToStatus(results[i]);
  }
  state.active_calls -= static_cast<int>(calls.size());
}

grpc::Status ReadInCollection(const grpc::ServerContext* ctx, ServerState& state,
                              const std::function<Status(store::Tx&, int64_t coll, uint64_t generation)>& fn) {
  ActiveCall active(state);
  auto scope = CheckCall(ctx, state);
  if (!scope.ok()) return ToStatus(scope.error());
  CallStop stop(ctx, state);
  // The order of these locals matters: slot and watching both use stop, so it is declared first
  // and destroyed last.
  GateSlot slot(state.reads, stop);
  if (!slot.held()) return ToStatus(stop.Reason());
  store::ScopedStopCheck watching(&stop);
  for (int attempt = 0;; ++attempt) {
    bool absent = false;
    // Read anew for each attempt and before the transaction: a write in between can leave the
    // number older than the data, but not newer.
    const uint64_t generation = state.store->Generation();
    Status st = state.store->Read([&](store::Tx& tx) -> Status {
      OSTCLI_TRY(auto coll, tx.FindCollection(scope->project, scope->collection));
      if (!coll) {
        absent = true;
        return Ok();
      }
      return fn(tx, *coll, generation);
    });
    // Only a missing collection leads to a second round; errors and finished reads return here.
    // The collection is then created in a transaction of its own, and the second attempt is final.
    if (!absent || attempt > 0) return ToStatus(st);
    Status made = state.store->Run([&](store::Tx& tx) -> Status {
      auto coll = tx.Collection(scope->project, scope->collection);
      if (!coll.ok()) return coll.error();
      return Ok();
    });
    if (!made.ok()) return ToStatus(made);
  }
}

// The request's values as variables: texts as they are, numbers in their
// shortest form, booleans as true/false, null as "". Lists and structs
// have no text form here.
Result<Variables> VariablesOf(const pb::Struct& s) {
  Variables vars;
  for (const auto& [k, v] : s.fields()) {
    switch (v.kind_case()) {
      case pb::Value::kStringValue:
        vars[k] = v.string_value();
        break;
      case pb::Value::kNumberValue:
        vars[k] = util::FormatFloat(v.number_value(), 64);
        break;
      case pb::Value::kBoolValue:
        vars[k] = v.bool_value() ? "true" : "false";
        break;
      case pb::Value::kNullValue:
        vars[k] = "";
        break;
      // This also catches a Value with no kind set.
      default:
        return InvalidArgument(absl::StrCat("value ", ShortQuote(k), " must be a string"));
    }
  }
  return vars;
}

Status CheckSearchVariables(const Variables& vars) {
  for (const auto& [name, value] : vars) {
    // The limit counts bytes, not characters, and a value of exactly the limit passes.
    if (value.size() > kMaxVariableBytes) {
      return InvalidArgument(absl::StrCat("value ", ShortQuote(name), " of ", value.size(),
                                          " bytes is over the limit of ", kMaxVariableBytes, " bytes"));
    }
  }
  return Ok();
}

void StructOf(const Variables& vars, pb::Struct* out) {
  // Types do not survive a round trip: a boolean that VariablesOf turned into "true" goes back as
  // text.
  for (const auto& [k, v] : vars) (*out->mutable_fields())[k].set_string_value(v);
}

}  // namespace ostcli::server
