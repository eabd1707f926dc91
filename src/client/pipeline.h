#pragma once
// Pipeline: a handle on one stored pipeline of the client's collection, by
// name and version (an empty version selects the default version), that
// runs searches, evaluations, record creations and replacements through
// it. Tracking holds the tracking settings of a search; Tracker makes the
// Tracking of successive searches (one query id, sequence 0, 1, 2, ...).
//
// Thread rule: a Pipeline handle is read-only and serves many threads at
// once (the import workers share one), as its Client does. A Tracker
// belongs to one thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/call_context.h"
#include "client/record.h"
#include "client/results.h"
#include "client/value_convert.h"
#include "util/result.h"

namespace ostrel::pipeline::v2 {
class Tracking;
}  // namespace ostrel::pipeline::v2

namespace ostcli::client {

class Client;

// "" (none), "CLICK" or "POS_NEG"; any other text is refused when sent with
// "unknown TrackingType: <text>".
using TrackingType = std::string;
inline constexpr char kTrackingNone[] = "";
inline constexpr char kTrackingClick[] = "CLICK";
inline constexpr char kTrackingPosNeg[] = "POS_NEG";

struct Tracking {
  TrackingType type;
  std::string query_id;
  int32_t sequence = 0;
  std::string field;
  StringMap data;
};

// Tracking to protocol; fails on an unknown type.
Status TrackingProto(const Tracking& t, ::ostrel::pipeline::v2::Tracking* out);

// Draws a uniformly distributed number below n. The default is the
// process-wide generator, seeded from the system's random device and safe
// for concurrent use.
using RandomIndex = std::function<uint32_t(uint32_t n)>;
uint32_t ProcessRandomIndex(uint32_t n);

// A new 16-character query id over a-z0-9.
std::string NewQueryID(const RandomIndex& rand = ProcessRandomIndex);

class Tracker {
 public:
  // A zero tracker: no type, field or data; the first Next draws the id.
  explicit Tracker(RandomIndex rand = ProcessRandomIndex) : rand_(std::move(rand)) {}

  void set_type(TrackingType type) { type_ = std::move(type); }
  void set_field(std::string field) { field_ = std::move(field); }
  void set_data(StringMap data) { data_ = std::move(data); }

  // The first call draws a fresh query id with sequence 0; each later call
  // keeps the id and adds 1 to the sequence.
  Tracking Next();

 private:
  RandomIndex rand_;
  std::string query_id_;
  int32_t sequence_ = 0;
  TrackingType type_;
  std::string field_;
  StringMap data_;
};

// What a search or evaluation returns.
struct SearchOutcome {
  Results results;
  StringMap outputs;  // the pipeline's output variables
};

// What a record creation or replacement returns.
struct RecordOutcome {
  std::optional<Key> key;  // the stored key; none when the service sent none
  StringMap outputs;
};

class Pipeline {
 public:
  Pipeline(const Client* c, std::string name, std::string version)
      : c_(c), name_(std::move(name)), version_(std::move(version)) {}

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

  // A search with the input variables values. A Tracking is always sent,
  // also for type none.
  Result<SearchOutcome> Search(const CallContext& ctx, const StringMap& values,
                               const Tracking& tracking) const;
  // Scores the record with key.
  Result<SearchOutcome> Evaluate(const CallContext& ctx, const std::optional<Key>& key,
                                 const StringMap& values) const;
  Result<RecordOutcome> CreateRecord(const CallContext& ctx, const StringMap& values,
                                     const Record& record) const;
  // Stores record under key (none: the request carries no key), replacing
  // any record with that key. Key and values are converted before the call.
  Result<RecordOutcome> ReplaceRecord(const CallContext& ctx, const StringMap& values,
                                      const std::optional<Key>& key, const Record& record) const;
  // The search request Search would send, in the standard JSON mapping
  // (lower-camel-case names, defaults left out), naming the pipeline but
  // never its version.
  Result<std::string> ProtoJSON(const StringMap& values, const Tracking& tracking) const;

 private:
  const Client* c_;
  std::string name_;
  std::string version_;
};

}  // namespace ostcli::client
