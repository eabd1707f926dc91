#pragma once
// CallWindow: many unary calls to the service at once without a thread per
// call. The owner's thread starts calls and takes their ends back, in the
// order they end, through one completion queue; at most limit() calls are
// in flight. The call metadata (project, collection) is checked and made
// once for the window, not for every call; the channel's credentials and
// TLS are those of every other call of the client.
//
//   OSTCLI_TRY(std::unique_ptr<client::CallWindow> w, client::CallWindow::New(*c, 64));
//   for (uint64_t id = 0; id < requests.size(); ++id) {
//     if (w->Full()) handle(w->Next());
//     w->StartRaw(id, client::kGetRecordMethod, requests[id], /*keep_response=*/true);
//   }
//   while (w->InFlight() > 0) handle(w->Next());
//
// Thread rule: a window belongs to one thread. Destroying it cancels the
// calls still in flight and waits for them to end.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/client.h"
#include "client/record.h"
#include "util/result.h"

namespace ostcli::client {

class CallWindow {
 public:
  enum class Kind : uint8_t { kRaw, kListKeys };

  // The end of one call.
  struct Done {
    uint64_t id = 0;
    Kind kind = Kind::kRaw;
    // The service's error, unchanged, or the conversion error of the
    // answer (as the client's own ListKeys gives it).
    Status status;
    std::string response;  // kRaw asked to keep it, when status is ok
    Client::KeyPage page;  // kListKeys, when status is ok
  };

  // Fails when the client is closed or its call metadata cannot be sent.
  // REQUIRES: limit >= 1.
  static Result<std::unique_ptr<CallWindow>> New(const Client& c, size_t limit);
  ~CallWindow();
  CallWindow(const CallWindow&) = delete;
  CallWindow& operator=(const CallWindow&) = delete;

  size_t limit() const { return limit_; }
  size_t InFlight() const { return in_flight_; }
  bool Full() const { return in_flight_ >= limit_; }

  // Each Start REQUIRES !Full(); id comes back in the call's Done.
  //
  // A call of method with request bytes made by the caller (such as
  // ReplaceRequest's or GetRecordRequestBytes'); the answer's bytes come
  // back when keep_response is set, else only the call's status.
  void StartRaw(uint64_t id, const std::string& method, std::string_view request, bool keep_response = false);
  // Client::ListKeys with the service's own page size.
  void StartListKeys(uint64_t id, std::string_view field, std::string_view page_token);

  // Waits for the next call to end. REQUIRES: InFlight() > 0.
  Done Next();

 private:
  struct Call;
  struct Stubs;
  CallWindow(size_t limit, std::unique_ptr<Stubs> stubs,
             std::vector<std::pair<std::string, std::string>> metadata);
  Call* acquire(Kind kind, uint64_t id);
  void release(Call* call);

  const size_t limit_;
  std::unique_ptr<Stubs> stubs_;
  const std::vector<std::pair<std::string, std::string>> metadata_;
  std::vector<std::unique_ptr<Call>> calls_;  // made as the window fills
  std::vector<Call*> free_;
  size_t in_flight_ = 0;
};

// Lists the keys of one field through a window, as KeyIterator does, but
// asks for the next page as soon as a page arrives, so that the listing
// overlaps the calls made for the keys already listed. It holds at most two
// pages: the next page is asked for once fewer keys than a page are left. Its calls carry the id given; the owner hands their Done back.
//
//   KeyPager pager(window.get(), "_id", kPagerId);
//   pager.Start();
//   for (;;) {
//     while (pager.Waiting()) {
//       pager.Pump();
//       if (pager.Waiting()) dispatch(window->Next());  // pager.Take(...) for kPagerId
//     }
//     if (!pager.HasKey()) break;  // the end, or pager.err()
//     use(pager.Pop());
//   }
//
// Thread rule: as its window.
class KeyPager {
 public:
  KeyPager(CallWindow* window, std::string field, uint64_t id)
      : window_(window), field_(std::move(field)), id_(id) {}

  // Asks for the first page (as soon as the window has room).
  void Start();
  // Asks for the next page if one is due and the window has room; Start,
  // Take and Pop do so themselves.
  void Pump();
  // The end of one of its calls.
  void Take(CallWindow::Done&& done);
  // Asks for no more pages (the caller has the keys it wants).
  void Stop();
  // The caller takes at most n more keys: no page is asked for once that
  // many are held. Call before Start.
  void Limit(uint64_t n) { remaining_ = n; }

  // No key buffered and more to come: Pump, then wait for a call to end.
  // When it is true after Pump, the window has a call in flight.
  bool Waiting() const {
    return keys_.empty() && !err_ && (in_flight_ || (pending_ && remaining_ != uint64_t{0}));
  }
  bool HasKey() const { return !keys_.empty(); }
  // REQUIRES: HasKey().
  std::optional<Key> Pop();
  // The error of the failed page request; the keys before it were listed.
  const std::optional<Error>& err() const { return err_; }

 private:
  CallWindow* window_;
  std::string field_;
  uint64_t id_;
  std::string token_;
  std::deque<std::optional<Key>> keys_;
  bool in_flight_ = false;
  bool pending_ = false;        // a page is to be asked for
  bool pending_after_ = true;   // pages after this one may be asked for
  size_t last_page_ = 0;        // keys of the last page
  std::optional<uint64_t> remaining_;  // keys the caller may still take
  std::optional<Error> err_;
};

}  // namespace ostcli::client
