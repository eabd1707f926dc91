/*
 * Runs searches, evaluations and record writes through a stored pipeline. The four service calls
 * convert their plain arguments first and return on a conversion error before anything is sent;
 * they then go through internal::Unary under the context from c_->NewContext, and Outcome or
 * RecordResult turns the response back into plain types. Tracker::Next produces the Tracking that
 * Search and ProtoJSON pass to TrackingProto. Pipeline's methods are const and build their
 * messages locally, while Tracker changes its own state on each call.
 */
#include "client/pipeline.h"

#include <mutex>
#include <random>

#include "absl/strings/str_cat.h"
#include "client/client.h"
#include "client/internal/unary.h"
#include "google/protobuf/util/json_util.h"
#include "ostrel/pipeline/v2/query.grpc.pb.h"
#include "ostrel/pipeline/v2/query.pb.h"
#include "ostrel/pipeline/v2/record.grpc.pb.h"
#include "ostrel/pipeline/v2/record.pb.h"

namespace ostcli::client {

namespace enginepb = ::ostrel::engine::v2;
namespace pipelinepb = ::ostrel::pipeline::v2;

// The type is settled before out is written, so an unknown type returns its error with out
// untouched.
Status TrackingProto(const Tracking& t, pipelinepb::Tracking* out) {
  pipelinepb::Tracking::Type type;
  if (t.type == kTrackingNone) {
    type = pipelinepb::Tracking::NONE;
  } else if (t.type == kTrackingClick) {
    type = pipelinepb::Tracking::CLICK;
  } else if (t.type == kTrackingPosNeg) {
    type = pipelinepb::Tracking::POS_NEG;
  } else {
    return Error::New(absl::StrCat("unknown TrackingType: ", t.type));
  }
  out->set_type(type);
  out->set_query_id(t.query_id);
  out->set_sequence(t.sequence);
  out->set_field(t.field);
  out->mutable_data()->insert(t.data.begin(), t.data.end());
  return Ok();
}

// The distribution's bounds are inclusive, hence n - 1: for n = 36 it draws 0 to 35. n must be at
// least 1, because 0 - 1 wraps to the largest uint32_t.
uint32_t ProcessRandomIndex(uint32_t n) {
  // Seeded once from the system's random device, so runs draw different
  // query ids.
  static std::mutex mu;
  // A static local is initialised once even if several threads arrive together, so seeding needs
  // no lock. Drawing changes the generator's state, which is why the mutex is held for each draw.
  static std::mt19937_64 gen{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  std::lock_guard<std::mutex> lock(mu);
  return std::uniform_int_distribution<uint32_t>(0, n - 1)(gen);
}

// rand is called 16 times with 36, the size of the alphabet: index 0 gives 'a', 25 gives 'z', 26
// gives '0' and 35 gives '9'. The index is not checked here, so a custom rand must stay below its
// argument.
std::string NewQueryID(const RandomIndex& rand) {
  static constexpr std::string_view kQueryIDChars = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string id(16, ' ');
  for (char& c : id) c = kQueryIDChars[rand(kQueryIDChars.size())];
  return id;
}

Tracking Tracker::Next() {
  // An empty query_id_ marks a tracker that has not started. Three calls return one id with
  // sequences 0, 1 and 2; type, field and data are copied anew each time, so a setter used in
  // between affects later results without restarting the sequence.
  if (query_id_.empty()) {
    query_id_ = NewQueryID(rand_);
    sequence_ = 0;
  } else {
    ++sequence_;
  }
  return Tracking{type_, query_id_, sequence_, field_, data_};
}

namespace {

void SetIdentifier(const std::string& name, const std::string& version,
                   pipelinepb::Identifier* out) {
  out->set_name(name);
  out->set_version(version);
}

// Null results or values mean the response had no such message; null tokens mean the call has no
// token list, as in Evaluate.
Result<SearchOutcome> Outcome(const pipelinepb::QueryResults* results, const TokenList* tokens,
                              const google::protobuf::Struct* values) {
  SearchOutcome out;
  OSTCLI_TRY(out.results, ProcessResponse(results, tokens));
  OSTCLI_TRY(out.outputs, protoutil::Map(values));
  return out;
}

template <class Resp>
Result<RecordOutcome> RecordResult(const Resp& resp) {
  RecordOutcome out;
  // Reading an absent sub-message yields a default instance, so presence is tested and null passed
  // on; otherwise a missing key would look like an empty one.
  OSTCLI_TRY(out.key, KeyFromProto(resp.has_key() ? &resp.key() : nullptr));
  OSTCLI_TRY(out.outputs, protoutil::Map(resp.has_values() ? &resp.values() : nullptr));
  return out;
}

}  // namespace

Result<SearchOutcome> Pipeline::Search(const CallContext& ctx, const StringMap& values,
                                       const Tracking& tracking) const {
  pipelinepb::SearchRequest req;
  // mutable_tracking() makes the sub-message present even when its fields all keep their defaults.
  OSTCLI_RETURN_IF_ERROR(TrackingProto(tracking, req.mutable_tracking()));
  SetIdentifier(name_, version_, req.mutable_pipeline());
  *req.mutable_values() = protoutil::Struct(values);
  pipelinepb::SearchResponse resp;
  OSTCLI_RETURN_IF_ERROR(internal::Unary<pipelinepb::Query>(
      *c_, c_->NewContext(ctx), &pipelinepb::Query::Stub::Search, req, &resp));
  return Outcome(resp.has_query_results() ? &resp.query_results() : nullptr, &resp.tokens(),
                 resp.has_values() ? &resp.values() : nullptr);
}

Result<SearchOutcome> Pipeline::Evaluate(const CallContext& ctx, const std::optional<Key>& key,
                                         const StringMap& values) const {
  pipelinepb::EvaluateRequest req;
  bool present;
  OSTCLI_RETURN_IF_ERROR(KeyProto(key, req.mutable_key(), &present));
  // mutable_key() has already put an empty key into the request. Clearing it when KeyProto reports
  // none keeps "no key" distinct from "a key without content".
  if (!present) req.clear_key();
  SetIdentifier(name_, version_, req.mutable_pipeline());
  *req.mutable_values() = protoutil::Struct(values);
  pipelinepb::EvaluateResponse resp;
  OSTCLI_RETURN_IF_ERROR(internal::Unary<pipelinepb::Query>(
      *c_, c_->NewContext(ctx), &pipelinepb::Query::Stub::Evaluate, req, &resp));
  return Outcome(resp.has_query_results() ? &resp.query_results() : nullptr, nullptr,
                 resp.has_values() ? &resp.values() : nullptr);
}

Result<RecordOutcome> Pipeline::CreateRecord(const CallContext& ctx, const StringMap& values,
                                             const Record& record) const {
  pipelinepb::CreateRecordRequest req;
  OSTCLI_RETURN_IF_ERROR(RecordProto(record, req.mutable_record()));
  SetIdentifier(name_, version_, req.mutable_pipeline());
  *req.mutable_values() = protoutil::Struct(values);
  pipelinepb::CreateRecordResponse resp;
  OSTCLI_RETURN_IF_ERROR(internal::Unary<pipelinepb::Store>(
      *c_, c_->NewContext(ctx), &pipelinepb::Store::Stub::CreateRecord, req, &resp));
  return RecordResult(resp);
}

Result<RecordOutcome> Pipeline::ReplaceRecord(const CallContext& ctx, const StringMap& values,
                                              const std::optional<Key>& key,
                                              const Record& record) const {
  pipelinepb::ReplaceRecordRequest req;
  bool present;
  OSTCLI_RETURN_IF_ERROR(KeyProto(key, req.mutable_key(), &present));
  // As in Evaluate, this removes the empty key that mutable_key() created.
  if (!present) req.clear_key();
  OSTCLI_RETURN_IF_ERROR(RecordProto(record, req.mutable_record()));
  SetIdentifier(name_, version_, req.mutable_pipeline());
  *req.mutable_values() = protoutil::Struct(values);
  pipelinepb::ReplaceRecordResponse resp;
  OSTCLI_RETURN_IF_ERROR(internal::Unary<pipelinepb::Store>(
      *c_, c_->NewContext(ctx), &pipelinepb::Store::Stub::ReplaceRecord, req, &resp));
  return RecordResult(resp);
}

Result<std::string> Pipeline::ProtoJSON(const StringMap& values, const Tracking& tracking) const {
  pipelinepb::SearchRequest req;
  OSTCLI_RETURN_IF_ERROR(TrackingProto(tracking, req.mutable_tracking()));
  // The name is set directly because SetIdentifier would write the version too.
  req.mutable_pipeline()->set_name(name_);
  *req.mutable_values() = protoutil::Struct(values);
  std::string out;
  auto st = google::protobuf::util::MessageToJsonString(req, &out);
  if (!st.ok()) {
    return Error::New(absl::StrCat("error marshalling request: ", st.ToString()));
  }
  return out;
}

}  // namespace ostcli::client
