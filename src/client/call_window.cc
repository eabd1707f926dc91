/*
 * Runs many unary calls at once over one channel and pages through key lists on top of that. A
 * Start method takes a Call from a pool and uses its address as the completion tag; Next waits for
 * a tag, turns that Call into a Done and returns it to the pool. KeyPager starts its list calls
 * through the window, is given their results in Take and hands out keys through Pop. Its pending_
 * flag means a page is still to be asked for.
 */
#include "client/call_window.h"

#include "client/rpc.h"
#include "grpcpp/channel.h"
#include "grpcpp/client_context.h"
#include "grpcpp/completion_queue.h"
#include "grpcpp/generic/generic_stub.h"
#include "grpcpp/support/byte_buffer.h"
#include "ostrel/engine/v2/record.grpc.pb.h"
#include "ostrel/engine/v2/record.pb.h"

namespace ostcli::client {

namespace enginepb = ::ostrel::engine::v2;

struct CallWindow::Stubs {
  explicit Stubs(const std::shared_ptr<grpc::Channel>& channel) : generic(channel), store(channel) {}
  grpc::GenericStub generic;
  enginepb::Store::Stub store;
  grpc::CompletionQueue cq;
};

// One call's state, reused by the calls that follow it: the messages keep
// their storage from call to call.
struct CallWindow::Call {
  Kind kind = Kind::kRaw;
  uint64_t id = 0;
  std::optional<grpc::ClientContext> ctx;  // one per call, as gRPC requires
  grpc::Status status;

  grpc::ByteBuffer raw_response;
  bool keep_response = false;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> raw;

  enginepb::ListKeysRequest list_request;
  enginepb::ListKeysResponse list_response;
  std::unique_ptr<grpc::ClientAsyncResponseReader<enginepb::ListKeysResponse>> list;
};

Result<std::unique_ptr<CallWindow>> CallWindow::New(const Client& c, size_t limit) {
  OSTCLI_TRY(std::shared_ptr<grpc::Channel> channel, c.Conn());
  // The metadata is checked once, as every call would check it.
  CallContext ctx = c.NewContext(CallContext());
  {
    // The probe starts no call. It is needed because acquire adds the metadata without checking
    // it.
    grpc::ClientContext probe;
    OSTCLI_RETURN_IF_ERROR(ctx.ApplyTo(&probe));
  }
  return std::unique_ptr<CallWindow>(
      new CallWindow(limit < 1 ? 1 : limit, std::make_unique<Stubs>(channel), ctx.metadata()));
}

CallWindow::CallWindow(size_t limit, std::unique_ptr<Stubs> stubs,
                       std::vector<std::pair<std::string, std::string>> metadata)
    : limit_(limit), stubs_(std::move(stubs)), metadata_(std::move(metadata)) {}

// gRPC writes into a Call until its tag comes back, so calls are cancelled first, to end the wait
// early, and then drained before their memory goes.
CallWindow::~CallWindow() {
  for (const std::unique_ptr<Call>& call : calls_) {
    if (call->ctx.has_value()) call->ctx->TryCancel();
  }
  void* tag;
  bool ok;
  while (in_flight_ > 0 && stubs_->cq.Next(&tag, &ok)) release(static_cast<Call*>(tag));
  // gRPC requires a queue to be shut down and drained until Next returns false before it is
  // destroyed.
  stubs_->cq.Shutdown();
  while (stubs_->cq.Next(&tag, &ok)) {
  }
}

// calls_ owns the Calls and free_ only points at idle ones. Each is allocated on its own, so its
// address, the tag, holds when calls_ grows. The limit is not checked here; KeyPager asks Full
// first.
CallWindow::Call* CallWindow::acquire(Kind kind, uint64_t id) {
  Call* call;
  if (!free_.empty()) {
    call = free_.back();
    free_.pop_back();
  } else {
    calls_.push_back(std::make_unique<Call>());
    call = calls_.back().get();
  }
  call->kind = kind;
  call->id = id;
  call->ctx.emplace();
  for (const auto& [k, v] : metadata_) call->ctx->AddMetadata(k, v);
  ++in_flight_;
  return call;
}

// Only for a call whose tag has come back, since the next acquire may hand it out at once.
void CallWindow::release(Call* call) {
  // The readers live in the call's own memory, which ends with its context.
  call->raw.reset();
  call->list.reset();
  call->ctx.reset();
  call->raw_response.Clear();
  free_.push_back(call);
  --in_flight_;
}

void CallWindow::StartRaw(uint64_t id, const std::string& method, std::string_view request, bool keep_response) {
  Call* call = acquire(Kind::kRaw, id);
  call->keep_response = keep_response;
  // The slice copies the bytes, so request need not outlive this function.
  grpc::Slice slice(request.data(), request.size());
  grpc::ByteBuffer body(&slice, 1);
  call->raw = stubs_->generic.PrepareUnaryCall(&*call->ctx, method, body, &stubs_->cq);
  call->raw->StartCall();
  call->raw->Finish(&call->raw_response, &call->status, call);
}

void CallWindow::StartListKeys(uint64_t id, std::string_view field, std::string_view page_token) {
  Call* call = acquire(Kind::kListKeys, id);
  call->list_request.set_field(std::string(field));
  call->list_request.set_page_size(0);
  call->list_request.set_page_token(std::string(page_token));
  call->list = stubs_->store.PrepareAsyncListKeys(&*call->ctx, call->list_request, &stubs_->cq);
  call->list->StartCall();
  call->list->Finish(&call->list_response, &call->status, call);
}

// Results come in order of completion, not of starting, so callers match them by id. At least one
// call must be in flight, or this blocks.
CallWindow::Done CallWindow::Next() {
  void* tag = nullptr;
  bool ok = false;
  Done done;
  if (!stubs_->cq.Next(&tag, &ok)) {
    done.status = Error::New("grpc: the completion queue is shut down");
    return done;
  }
  Call* call = static_cast<Call*>(tag);
  done.id = call->id;
  done.kind = call->kind;
  if (!call->status.ok()) {
    done.status = FromGrpc(call->status);
  } else if (call->kind == Kind::kRaw) {
    if (call->keep_response) {
      std::vector<grpc::Slice> slices;
      (void)call->raw_response.Dump(&slices);
      // The sizes are summed first so that the string is allocated once: slices of 16384 and 100
      // bytes reserve 16484.
      size_t size = 0;
      for (const grpc::Slice& sl : slices) size += sl.size();
      done.response.reserve(size);
      for (const grpc::Slice& sl : slices) {
        done.response.append(reinterpret_cast<const char*>(sl.begin()), sl.size());
      }
    }
  } else if (call->kind == Kind::kListKeys) {
    const enginepb::ListKeysResponse& resp = call->list_response;
    done.page.keys.reserve(resp.keys_size());
    for (const enginepb::Key& k : resp.keys()) {
      Result<std::optional<Key>> key = KeyFromProto(&k);
      if (!key.ok()) {
        // One bad key fails the whole page, and the keys already converted are dropped.
        done.status = key.error();
        done.page.keys.clear();
        break;
      }
      done.page.keys.push_back(std::move(*key));
    }
    done.page.next = Cursor(resp.next_page_token());
  }
  // Comes after the response is copied out, because release clears it.
  release(call);
  return done;
}

void KeyPager::Start() {
  pending_ = true;
  Pump();
}

void KeyPager::Pump() {
  // When the window is full, pending_ stays set and a later Pump tries again.
  if (!pending_ || in_flight_ || window_->Full()) return;
  // Enough keys are buffered: with 149 still wanted and 199 held, no further page is fetched.
  if (remaining_.has_value() && keys_.size() >= *remaining_) return;
  // One page ahead at most: the next page is asked for once fewer keys
  // than the last page held are left.
  if (!keys_.empty() && keys_.size() >= last_page_) return;
  window_->StartListKeys(id_, field_, token_);
  in_flight_ = true;
  pending_ = false;
}

void KeyPager::Take(CallWindow::Done&& done) {
  in_flight_ = false;
  if (!done.status.ok()) {
    // pending_ was cleared when the call started, so paging ends here; keys already buffered stay.
    err_ = done.status.error();
    return;
  }
  last_page_ = done.page.keys.size();
  for (std::optional<Key>& k : done.page.keys) keys_.push_back(std::move(k));
  token_ = done.page.next.String();
  // A page without keys is not the end while a token comes with it.
  pending_ = !token_.empty() && pending_after_;
  Pump();
}

// A call in flight is not cancelled: Take still adds its keys, but asks for no page after it.
void KeyPager::Stop() {
  pending_ = false;
  pending_after_ = false;
}

// There must be a buffered key. After a page of 100, the first Pop leaves 99 and so triggers the
// next request.
std::optional<Key> KeyPager::Pop() {
  std::optional<Key> k = std::move(keys_.front());
  keys_.pop_front();
  if (remaining_.has_value() && *remaining_ > 0) --*remaining_;
  Pump();
  return k;
}

}  // namespace ostcli::client
