/*
 * Turns a search Request into the engine's SearchRequest message and sends it, and sets or
 * increments term scores for a key. Request::Proto walks the request part by part, letting
 * filters, boosts, sorts, aggregates and constraints write themselves into submessages, and
 * returns the first error it meets. InternalQuery::Search and Analyse run that conversion before
 * they call the query service, so a request that cannot be converted is never sent.
 * Client::SetScores and IncrementScores share one helper that differs in the call it makes at the
 * end.
 */
#include "client/query_builder.h"

#include <cmath>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "client/client.h"
#include "client/internal/unary.h"
#include "client/value_convert.h"
#include "google/protobuf/util/json_util.h"
#include "ostrel/int/engine/query/v2/query.grpc.pb.h"
#include "ostrel/int/engine/record/v2/record.grpc.pb.h"
#include "ostrel/int/engine/record/v2/record.pb.h"
#include "util/go_format.h"

namespace ostcli::client {

namespace scorepb = ::ostrel::int_::engine::record::v2;
namespace enginepb = ::ostrel::engine::v2;

namespace {

// A value's text for comparing and showing filters.
std::string FilterValueText(const LocalValue& v) {
  // Texts are taken as they are and other kinds in their default form, so the number 5 and the
  // text "5" give the same result. Equal relies on this.
  return v.kind() == LocalValue::Kind::kText ? v.text() : DefaultText(v);
}

struct OperatorName {
  std::string_view op;
  querypb::Filter::Field::Operator value;
};
// Proto compares the whole operator text with these entries, so ">" never matches ">=" and the
// order of the rows has no effect. An operator missing here can be held by a filter but not sent.
constexpr OperatorName kOperators[] = {
    {"=", querypb::Filter::Field::EQUAL_TO},
    {"!=", querypb::Filter::Field::NOT_EQUAL_TO},
    {">", querypb::Filter::Field::GREATER_THAN},
    {">=", querypb::Filter::Field::GREATER_THAN_OR_EQUAL_TO},
    {"<", querypb::Filter::Field::LESS_THAN},
    {"<=", querypb::Filter::Field::LESS_THAN_OR_EQUAL_TO},
    {"~", querypb::Filter::Field::CONTAINS},
    {"!~", querypb::Filter::Field::DOES_NOT_CONTAIN},
    {"$", querypb::Filter::Field::HAS_SUFFIX},
    {"^", querypb::Filter::Field::HAS_PREFIX},
};

}  // namespace

// The cast gives null for another kind of filter, which then counts as unequal rather than as an
// error. Operators are compared as text, so two filters with the same unknown operator can still
// be equal.
bool FieldFilterExpr::Equal(const Filter& other) const {
  const auto* o = dynamic_cast<const FieldFilterExpr*>(&other);
  return o != nullptr && o->field_ == field_ && o->op_ == op_ &&
         FilterValueText(o->value_) == FilterValueText(value_);
}

// A field filter has no parts to reduce, so the result is a copy that Equal accepts as the same
// filter.
std::shared_ptr<const Filter> FieldFilterExpr::Simplify() const {
  return std::make_shared<FieldFilterExpr>(*this);
}

std::string FieldFilterExpr::String() const {
  // Quoting texts keeps them apart from numbers when shown: the text "5" prints with quotes and
  // the number 5 without, although Equal treats them alike.
  const std::string value = value_.kind() == LocalValue::Kind::kText ? util::Quote(value_.text())
                                                                    : DefaultText(value_);
  return absl::StrCat(field_, " ", op_, " ", value);
}

// The operator is looked up first and the value converted second, so a filter wrong in both
// reports the operator. out is written after both succeed and stays untouched on failure.
Status FieldFilterExpr::Proto(querypb::Filter* out) const {
  const OperatorName* found = nullptr;
  for (const OperatorName& o : kOperators) {
    if (o.op == op_) found = &o;
  }
  // A filter made from a bare field name such as "title" has an empty operator and ends here.
  if (found == nullptr) return Error::New(absl::StrCat("invalid field filter operator: ", op_));
  Result<enginepb::Value> v = protoutil::Value(value_, field_);
  if (!v.ok()) return Error::Wrap("error marshalling value", v.error());
  querypb::Filter::Field* f = out->mutable_field();
  f->set_operator_(found->value);
  f->set_field(field_);
  *f->mutable_value() = std::move(v).value();
  return Ok();
}

std::shared_ptr<const FieldFilterExpr> FieldFilter(std::string_view field_op, LocalValue value) {
  constexpr std::string_view kOperatorChars = " <>=!~^$";
  // Walking back from the end leaves operator characters inside the name alone: "a<b=" stops after
  // b, giving field "a<b" and operator "=". For "price >= " the walk goes from 9 down to 5, and
  // the tail " >= " is trimmed to ">=". A text made up of these characters alone leaves an empty
  // field.
  size_t end = field_op.size();
  while (end > 0 && kOperatorChars.find(field_op[end - 1]) != std::string_view::npos) --end;
  return std::make_shared<FieldFilterExpr>(
      std::string(field_op.substr(0, end)),
      std::string(absl::StripAsciiWhitespace(std::string(field_op.substr(end)))), std::move(value));
}

std::string_view ToString(InstanceScoreMode mode) {
  switch (mode) {
    case InstanceScoreMode::kAbs: return "ABS";
    case InstanceScoreMode::kMax: return "MAX";
    case InstanceScoreMode::kNeural: return "NEURAL";
  }
  // Reached by numbers outside the enum, which a cast can produce; Request::Proto refuses those
  // with an error.
  return "UNKNOWN";
}

// Boosts are an interface without a comparison of their own, so two of them are compared by the
// messages they produce.
bool FeatureFieldBoost::Equal(const FeatureFieldBoost& other) const {
  if (!(value == other.value)) return false;  // NaN equals nothing
  // Two missing boosts are equal, and a missing one differs from any that is set. This must come
  // before the Proto calls, which need both pointers.
  if (boost == nullptr || other.boost == nullptr) return boost == other.boost;
  querypb::FieldBoost a, b;
  // A boost that cannot be converted equals nothing, not even itself.
  if (!boost->Proto(&a).ok() || !other.boost->Proto(&b).ok()) return false;
  std::string sa, sb;
  a.SerializeToString(&sa);  // maps are absent from FieldBoost: bytes are canonical
  b.SerializeToString(&sb);
  return sa == sb;
}

namespace {

// Writes one body as a message with a single index entry that holds the spec, terms, score
// settings, boosts and hash.
void BodyProto(const Body& body, querypb::Body* out) {
  out->set_weight(body.weight);
  querypb::Body::Index* index = out->add_indexes();
  index->set_spec(body.spec);
  // Added before the loop, so a body without terms still carries one empty term expression list.
  querypb::Body::TermExprs* exprs = index->add_term_exprs();
  for (const Term& t : body.terms) {
    querypb::Body::TermExprs::Term* term = exprs->add_terms();
    term->set_text(t.text);
    for (const TermAlt& a : t.alts) {
      auto* alt = term->add_alternatives();
      alt->set_text(a.text);
      alt->set_weight(a.weight);
    }
  }
  querypb::Body::Index::ScoreConfig* sc = index->mutable_score_config();
  sc->set_algorithm(querypb::Body::Index::ScoreConfig::IDFC);
  sc->set_interaction_threshold(10);
  sc->add_n_gram_bias(1);
  sc->add_n_gram_bias(2);
  sc->add_n_gram_bias(4);
  for (const InstanceBoostPtr& ib : body.instance_boosts) ib->Proto(index->add_instance_boosts());
  // A set but empty hash is sent as one empty entry, while an unset one leaves the list empty.
  if (body.hash.has_value()) index->add_hash(*body.hash);
}

}  // namespace

// Builds the message in a local, so when a part fails the half-filled message is dropped and the
// caller gets just the error.
Result<querypb::SearchRequest> Request::Proto() const {
  querypb::SearchRequest out;
  // The cast keeps the low 32 bits of offset and limit: 2^32 + 7 goes out as 7.
  out.set_offset(static_cast<int32_t>(offset));
  out.set_limit(static_cast<int32_t>(limit));
  for (const std::string& f : fields) out.add_fields(f);

  querypb::SearchRequest::IndexQuery* iq = out.mutable_index_query();
  iq->set_match_ratio(index_query.min_match_ratio);
  // The service still reads the neural threshold although the protocol
  // marks the field deprecated; the request must carry it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  iq->set_neural_threshold(index_query.min_neural_threshold);
#pragma GCC diagnostic pop
  for (const Body& b : index_query.body) BodyProto(b, iq->add_body());
  for (const FieldBoostPtr& fb : index_query.field_boosts) {
    OSTCLI_RETURN_IF_ERROR(fb->Proto(iq->add_field_boosts()));
  }
  for (const InstanceBoostPtr& ib : index_query.instance_boosts) {
    ib->Proto(iq->add_instance_boosts());
  }
  const int mode = static_cast<int>(index_query.instance_score_mode);
  // The mode is passed on by its number, so InstanceScoreMode and the protocol enum must keep the
  // same values. The range check stops a cast number such as 7 from reaching the message; a new
  // mode needs the upper bound raised as well.
  if (mode < 0 || mode > 2) return Error::New(absl::StrCat("unknown score mode: ", mode));
  iq->set_instance_score_mode(static_cast<querypb::SearchRequest::IndexQuery::InstanceScoreMode>(mode));

  querypb::SearchRequest::FeatureQuery* fq = out.mutable_feature_query();
  fq->set_value(feature_query.value);
  for (const FeatureFieldBoost& ffb : feature_query.field_boosts) {
    auto* entry = fq->add_field_boosts();
    OSTCLI_RETURN_IF_ERROR(ffb.boost->Proto(entry->mutable_field_boost()));
    entry->set_value(ffb.value);
  }

  // Zero, negative and NaN thresholds fail this test and leave the field at its default.
  if (min_score_threshold > 0) out.set_min_score_threshold(min_score_threshold);
  if (min_index_score_threshold > 0) out.set_min_index_score_threshold(min_index_score_threshold);
  // mutable_filter creates the submessage, so it is called only for a set filter; has_filter then
  // tells whether there was one.
  if (filter != nullptr) OSTCLI_RETURN_IF_ERROR(filter->Proto(out.mutable_filter()));
  // Entries are added in the order of the vector, so the caller's sort order is kept.
  for (const SortPtr& s : sort) OSTCLI_RETURN_IF_ERROR(s->Proto(out.add_sort()));
  for (const auto& [name, a] : aggregates) {
    // Indexing the protocol map creates the entry under this name, and the aggregate fills it in
    // place.
    OSTCLI_RETURN_IF_ERROR(a->Proto(&(*out.mutable_aggregates())[name]));
  }
  // Either part is enough to send the group: an empty field with limit 5 differs from the default
  // and goes out.
  if (!(group_limit == GroupLimit{})) {
    out.mutable_group_limit()->set_field(group_limit.field);
    out.mutable_group_limit()->set_limit(static_cast<int32_t>(group_limit.limit));
  }
  for (const auto& [name, af] : aggregate_filters) {
    querypb::AggregateFilter& entry = (*out.mutable_aggregate_filters())[name];
    OSTCLI_RETURN_IF_ERROR(af.aggregate->Proto(entry.mutable_aggregate()));
    // The aggregate is converted for every entry, but its filter is optional and stays absent when
    // null.
    if (af.filter != nullptr) OSTCLI_RETURN_IF_ERROR(af.filter->Proto(entry.mutable_filter()));
  }
  for (const ConstraintPtr& c : constraints) {
    OSTCLI_RETURN_IF_ERROR(c->Proto(out.add_result_set_constraints()));
  }
  return out;
}

// A conversion error is passed on as it is; just a failure of the JSON writer gets the marshalling
// prefix.
Result<std::string> Request::ProtoJSON() const {
  OSTCLI_TRY(querypb::SearchRequest req, Proto());
  std::string out;
  auto st = google::protobuf::util::MessageToJsonString(req, &out);
  if (!st.ok()) return Error::New(absl::StrCat("error marshalling request: ", st.ToString()));
  return out;
}

// Sends the message as given, with none of the checks that Request::Proto makes, such as the one
// on the score mode.
Result<querypb::SearchResponse> InternalQuery::RawSearch(
    const CallContext& ctx, const querypb::SearchRequest& request) const {
  querypb::SearchResponse resp;
  OSTCLI_RETURN_IF_ERROR(internal::Unary<querypb::Query>(
      *c_, c_->NewContext(ctx), &querypb::Query::Stub::Search, request, &resp));
  return resp;
}

Result<querypb::SearchResponse> InternalQuery::Search(const CallContext& ctx,
                                                      const Request& request) const {
  OSTCLI_TRY(querypb::SearchRequest req, request.Proto());
  return RawSearch(ctx, req);
}

// The request is converted before the key, so if both are wrong the error is about the request.
Result<std::vector<std::string>> InternalQuery::Analyse(const CallContext& ctx,
                                                        const std::optional<Key>& key,
                                                        const Request& request) const {
  querypb::AnalyseRequest req;
  OSTCLI_TRY(*req.mutable_search_request(), request.Proto());
  bool present;
  OSTCLI_RETURN_IF_ERROR(KeyProto(key, req.mutable_key(), &present));
  // mutable_key has already created the key submessage. Without this, a missing key would be sent
  // as a present but empty one.
  if (!present) req.clear_key();
  querypb::AnalyseResponse resp;
  OSTCLI_RETURN_IF_ERROR(internal::Unary<querypb::Query>(
      *c_, c_->NewContext(ctx), &querypb::Query::Stub::Analyse, req, &resp));
  return std::vector<std::string>(resp.terms().begin(), resp.terms().end());
}

// Common body of SetScores and IncrementScores. The three vectors are parallel: position i gives
// one term with its count and score.
Status Client::scores(bool increment, const CallContext& ctx, const std::optional<Key>& key,
                      const std::vector<std::string>& terms, const std::vector<int64_t>& counts,
                      const std::vector<float>& scores) const {
  // Checked before anything is built, since the loop below indexes all three by the length of
  // terms. Three empty vectors pass and send a message without scores.
  if (terms.size() != counts.size() || terms.size() != scores.size()) {
    return Error::New("number of terms, counts and scores do not match");
  }
  scorepb::KeyScores ks;
  bool present;
  OSTCLI_RETURN_IF_ERROR(KeyProto(key, ks.mutable_key(), &present));
  if (!present) ks.clear_key();
  for (size_t i = 0; i < terms.size(); ++i) {
    scorepb::KeyScores::Score* s = ks.add_scores();
    // A score entry can hold a list of terms; here it gets exactly one.
    s->add_terms(terms[i]);
    s->set_count(static_cast<int32_t>(counts[i]));
    s->set_score(scores[i]);
  }
  const CallContext call_ctx = newContext(ctx);
  if (increment) {
    scorepb::IncrementScoresRequest req;
    *req.mutable_key_scores() = std::move(ks);
    scorepb::IncrementScoresResponse resp;
    return internal::Unary<scorepb::Score>(*this, call_ctx,
                                           &scorepb::Score::Stub::IncrementScores, req, &resp);
  }
  scorepb::SetScoresRequest req;
  *req.mutable_key_scores() = std::move(ks);
  scorepb::SetScoresResponse resp;
  return internal::Unary<scorepb::Score>(*this, call_ctx, &scorepb::Score::Stub::SetScores, req,
                                         &resp);
}

Status Client::SetScores(const CallContext& ctx, const std::optional<Key>& key,
                         const std::vector<std::string>& terms,
                         const std::vector<int64_t>& counts,
                         const std::vector<float>& scores) const {
  // The this-> is needed because the parameter named scores hides the member function of the same
  // name.
  return this->scores(false, ctx, key, terms, counts, scores);
}

Status Client::IncrementScores(const CallContext& ctx, const std::optional<Key>& key,
                               const std::vector<std::string>& terms,
                               const std::vector<int64_t>& counts,
                               const std::vector<float>& scores) const {
  return this->scores(true, ctx, key, terms, counts, scores);
}

}  // namespace ostcli::client
