// ostrel.int.engine.query.v2.Query (engine requests run directly) and
// ostrel.int.engine.record.v2.Score (term scores of records).
#include <chrono>
#include <set>

#include "ostrel/int/engine/query/v2/query.grpc.pb.h"
#include "ostrel/int/engine/record/v2/record.grpc.pb.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "server/codes.h"
#include "server/engine/search.h"
#include "server/records.h"
#include "server/services/services.h"
#include "server/steps/record_steps.h"

namespace ostcli::server {
namespace {

namespace engine = ::ostrel::engine::v2;
namespace q = ::ostrel::int_::engine::query::v2;
namespace rec = ::ostrel::int_::engine::record::v2;

// Translates engine search requests into a search::Plan and runs it, and stores term scores for
// records. condOf, termsOf and aggregationOf each convert one part of a request; planOf joins
// their results and checks offset and limit, so a malformed request fails before search::Run is
// called. EngineQuery reads inside ReadInCollection: Search and Evaluate share run(), while
// Analyse stops at the plan and reports its words. ScoreService writes inside RunInCollection,
// with one routine for both setting and incrementing. The services keep nothing between calls
// except the ServerState pointer.
constexpr int32_t kMaxLimit = 1000;

// The texts a filter value stands for: a single value, or each of a list.
std::vector<std::string> textsOf(const engine::Value& v) {
  // An unset value, or one of another kind, gives an empty list and no error. The callers decide
  // what that means: a field comparison refuses it, and an "in" filter gains no value from it.
  switch (v.value_case()) {
    case engine::Value::kSingle:
      return {v.single()};
    case engine::Value::kSingleBytes:
      return {v.single_bytes()};
    case engine::Value::kRepeated:
      return {v.repeated().values().begin(), v.repeated().values().end()};
    default:
      return {};
  }
}

// Converts a filter tree by recursion, with the first failing child ending the whole conversion.
// The root has depth 0 and 64 is still accepted, so 65 levels pass and the next is refused, which
// bounds the stack a request can use. Query filters, boosts and aggregate filters each start again
// at depth 0.
Result<search::Cond> condOf(const q::Filter& f, int depth = 0) {
  if (depth > 64) return InvalidArgument("filter nested too deep");
  search::Cond c;
  switch (f.filter_case()) {
    case q::Filter::kCombinator: {
      switch (f.combinator().operator_()) {
        case q::Filter::Combinator::ALL:
          c.kind = search::Cond::Kind::kAll;
          break;
        case q::Filter::Combinator::ANY:
          c.kind = search::Cond::Kind::kAny;
          break;
        case q::Filter::Combinator::ONE:
          c.kind = search::Cond::Kind::kOne;
          break;
        case q::Filter::Combinator::NONE:
          c.kind = search::Cond::Kind::kNone;
          break;
        default:
          return InvalidArgument("unknown filter combinator");
      }
      // Children keep the order of the request. A combinator without filters is accepted and
      // yields a condition with no children.
      for (const q::Filter& child : f.combinator().filters()) {
        OSTCLI_TRY(search::Cond cc, condOf(child, depth + 1));
        c.children.push_back(std::move(cc));
      }
      return c;
    }
    case q::Filter::kField: {
      // Indexed by the number of the request's operator, so the order of the entries must follow
      // the protobuf enum. Operator 0 gives kEq and 6 gives kContains; reordering the table would
      // silently change what filters mean.
      static const search::CompareOp kOps[] = {
          search::CompareOp::kEq,       search::CompareOp::kNe,          search::CompareOp::kGt,
          search::CompareOp::kGe,       search::CompareOp::kLt,          search::CompareOp::kLe,
          search::CompareOp::kContains, search::CompareOp::kNotContains, search::CompareOp::kSuffix,
          search::CompareOp::kPrefix};
      const int op = static_cast<int>(f.field().operator_());
      // A protobuf enum field can hold a number that has no name, so the range is checked before
      // it is used as an index. With ten entries, 0 to 9 pass.
      if (op < 0 || op >= static_cast<int>(std::size(kOps))) return InvalidArgument("unknown field filter operator");
      std::vector<std::string> values = textsOf(f.field().value());
      // Counts texts, not the kind of value: a list holding one text passes just like a single
      // value, while an empty list, a list of two or an unset value is refused.
      if (values.size() != 1) {
        return InvalidArgument(absl::StrCat("field filter on ", ShortQuote(f.field().field()),
                                            ": the value must be one text"));
      }
      c.kind = search::Cond::Kind::kCompare;
      c.field = f.field().field();
      c.op = kOps[op];
      c.values = std::move(values);
      return c;
    }
    case q::Filter::kIn:
      c.kind = search::Cond::Kind::kIn;
      c.field = f.in().field();
      c.invert = f.in().invert();
      // Lists are flattened into one set of candidates: the values "a" and ["b", "c"] give a, b,
      // c.
      for (const engine::Value& v : f.in().values()) {
        for (std::string& t : textsOf(v)) c.values.push_back(std::move(t));
      }
      return c;
    case q::Filter::kIsNull:
      c.kind = search::Cond::Kind::kIsNull;
      c.field = f.is_null();
      return c;
    case q::Filter::kGeo:
    case q::Filter::kOffset:
      return InvalidArgument("geo and offset filters are not supported");
    default:
      return InvalidArgument("filter without a kind");
  }
}

// Requests of older clients carry their words in the deprecated `terms`
// and `text` members: they are still read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::vector<std::vector<std::string>> termsOf(const q::Body& body, const q::Body::Index& index) {
  // Each inner list is one searched word, with the word itself first and its alternatives after
  // it; Analyse relies on that order. The alternatives of a term go to each of its words: if Words
  // splits "red car" in two and the alternative is "auto", the result is {red, auto}, {car, auto}.
  std::vector<std::vector<std::string>> out;
  for (const auto& exprs : index.term_exprs()) {
    for (const auto& term : exprs.terms()) {
      for (const std::string& w : Words(term.text())) {
        std::vector<std::string> alts{w};
        for (const auto& alt : term.alternatives()) {
          for (const std::string& a : Words(alt.text())) alts.push_back(a);
        }
        out.push_back(std::move(alts));
      }
    }
  }
  // These words are added to those from the expressions above and do not replace them. Each stands
  // alone, without alternatives.
  for (const auto& terms : index.terms()) {
    for (const std::string& t : terms.terms()) {
      for (std::string& w : Words(t)) out.push_back({std::move(w)});
    }
  }
  // The body's text is a fallback decided per index: it is used just where the index supplied no
  // words, so two indexes of one body can search for different words.
  if (out.empty()) {
    for (std::string& w : Words(body.text())) out.push_back({std::move(w)});
  }
  return out;
}
#pragma GCC diagnostic pop

// Shared by the plain aggregates and the aggregate filters of a request. The filter and the
// in_filters mark are left for planOf to set, as only it knows which of the two maps the entry
// came from.
Result<search::Aggregation> aggregationOf(const std::string& name, const q::Aggregate& a) {
  search::Aggregation out;
  out.name = name;
  switch (a.aggregate_case()) {
    case q::Aggregate::kCount:
      out.kind = search::Aggregation::Kind::kCount;
      out.field = a.count().field();
      out.min_count = a.count().min();
      out.limit = a.count().limit();
      return out;
    case q::Aggregate::kMetric:
      out.field = a.metric().field();
      switch (a.metric().type()) {
        case q::Aggregate::Metric::MIN:
          out.kind = search::Aggregation::Kind::kMin;
          break;
        case q::Aggregate::Metric::MAX:
          out.kind = search::Aggregation::Kind::kMax;
          break;
        case q::Aggregate::Metric::SUM:
          out.kind = search::Aggregation::Kind::kSum;
          break;
        // The average is also the fallback for a metric type without a case above, so an unknown
        // type is not an error here.
        default:
          out.kind = search::Aggregation::Kind::kAvg;
          break;
      }
      return out;
    default:
      return InvalidArgument(absl::StrCat("aggregate ", ShortQuote(name), ": only count and metric aggregates are supported"));
  }
}

// Works from the request alone and never touches the store, which lets Analyse use it without
// searching. The first part that cannot be converted ends it with that part's error.
Result<search::Plan> planOf(const q::SearchRequest& r) {
  search::Plan plan;
  if (r.has_filter()) {
    OSTCLI_TRY(search::Cond c, condOf(r.filter()));
    plan.filters.push_back(std::move(c));
  }
  for (const q::Body& body : r.index_query().body()) {
    // Each pair of body and index becomes its own text match: two bodies with three indexes and
    // one index give four. The body's weight is repeated in each of its matches.
    for (const q::Body::Index& index : body.indexes()) {
      search::TextMatch m;
      m.field = index.spec();
      // An unset weight reads as 0 and counts as 1, so a body cannot be switched off by giving it
      // weight 0.
      m.weight = body.weight() != 0 ? body.weight() : 1;
      m.terms = termsOf(body, index);
      plan.texts.push_back(std::move(m));
    }
  }
  for (const q::FieldBoost& b : r.index_query().field_boosts()) {
    if (b.field_boost_case() != q::FieldBoost::kFilter) continue;  // other boosts need data not kept here
    OSTCLI_TRY(search::Cond c, condOf(b.filter().filter()));
    plan.boosts.emplace_back(std::move(c), b.filter().value());
  }
  for (const q::InstanceBoost& b : r.index_query().instance_boosts()) {
    if (b.instance_boost_case() != q::InstanceBoost::kScore) continue;
    // This assigns rather than appends: with several score boosts in a request, the last one
    // counts.
    plan.interactions = {true, static_cast<int64_t>(b.score().min_count()), b.score().threshold()};
  }
  if (r.offset() < 0) return InvalidArgument(absl::StrCat("offset ", r.offset(), " is negative"));
  // Zero passes because it means "not given" and becomes 10 below. 1000 is accepted and 1001 is
  // refused, not cut down to the maximum.
  if (r.limit() < 0 || r.limit() > kMaxLimit) {
    return InvalidArgument(absl::StrCat("limit ", r.limit(), " is not between 0 and ", kMaxLimit));
  }
  plan.offset = r.offset();
  plan.limit = r.limit() == 0 ? 10 : r.limit();
  plan.fields.assign(r.fields().begin(), r.fields().end());
  plan.min_score = r.min_score_threshold();
  plan.min_index_score = r.min_index_score_threshold();
  for (const q::Sort& s : r.sort()) {
    search::SortKey k;
    k.desc = s.order() == q::Sort::DESC;
    // A sort that is not by field still adds a key, with its field left at the default. Keys stay
    // in request order.
    if (s.type_case() == q::Sort::kField) k.field = s.field();
    plan.sort.push_back(std::move(k));
  }
  // Protobuf maps have no defined iteration order, so nothing may depend on the order of the
  // aggregations; they are told apart by name.
  for (const auto& [name, a] : r.aggregates()) {
    OSTCLI_TRY(search::Aggregation agg, aggregationOf(name, a));
    plan.aggregations.push_back(std::move(agg));
  }
  for (const auto& [name, af] : r.aggregate_filters()) {
    OSTCLI_TRY(search::Aggregation agg, aggregationOf(name, af.aggregate()));
    if (af.has_filter()) {
      OSTCLI_TRY(agg.filter, condOf(af.filter()));
    }
    // The same name may occur in both maps of a request, so the name alone could not tell where an
    // aggregation came from.
    agg.in_filters = true;
    plan.aggregations.push_back(std::move(agg));
  }
  return plan;
}

class EngineQuery final : public q::Query::Service {
 public:
  explicit EngineQuery(ServerState* state) : state_(state) {}

  grpc::Status Search(grpc::ServerContext* ctx, const q::SearchRequest* req, q::SearchResponse* resp) override {
    return ReadInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll, uint64_t) -> Status {
      return run(tx, coll, *req, std::nullopt, resp);
    });
  }

  grpc::Status Evaluate(grpc::ServerContext* ctx, const q::EvaluateRequest* req, q::SearchResponse* resp) override {
    return ReadInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll, uint64_t) -> Status {
      // The key is resolved first, so a failed lookup ends the call before the request is
      // converted. The rid found then restricts the search to that record.
      OSTCLI_TRY(store::StoredRecord found, FindByKey(tx, coll, req->key()));
      return run(tx, coll, req->search_request(), found.rid, resp);
    });
  }

  grpc::Status Analyse(grpc::ServerContext* ctx, const q::AnalyseRequest* req, q::AnalyseResponse* resp) override {
    return ReadInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll, uint64_t) -> Status {
      // Looked up just for its error: a key that cannot be resolved fails here as it does in
      // Evaluate. The words themselves come from the request.
      OSTCLI_TRY(store::StoredRecord found, FindByKey(tx, coll, req->key()));
      (void)found;
      OSTCLI_TRY(search::Plan plan, planOf(req->search_request()));
      // Shared by all text matches, so a word is reported once, where it first occurs: red, car,
      // red gives red, car. Taking the front of each term leaves its alternatives out.
      std::set<std::string> seen;
      for (const search::TextMatch& m : plan.texts) {
        for (const auto& term : m.terms) {
          if (!term.empty() && seen.insert(term.front()).second) resp->add_terms(term.front());
        }
      }
      return Ok();
    });
  }

 private:
  static Status run(store::Tx& tx, int64_t coll, const q::SearchRequest& req, std::optional<int64_t> only,
                    q::SearchResponse* resp) {
    const auto start = std::chrono::steady_clock::now();
    OSTCLI_TRY(search::Plan plan, planOf(req));
    // Applied after planOf, so the request's own offset and limit are still checked and then
    // replaced. Otherwise an offset of 20 would skip past the one record asked for. Filters,
    // boosts and aggregations stay as requested.
    if (only) {
      plan.only_rid = only;
      plan.offset = 0;
      plan.limit = 1;
    }
    OSTCLI_TRY(search::Outcome found, search::Run(tx, coll, plan));
    resp->set_total_results(found.total);
    // Counts the hits returned in this response, whereas the total above is the search's own
    // figure.
    resp->set_reads(static_cast<int64_t>(found.hits.size()));
    for (auto& [name, agg] : found.aggregates) (*resp->mutable_aggregates())[name] = std::move(agg);
    for (auto& [name, agg] : found.aggregate_filters) (*resp->mutable_aggregate_filters())[name] = std::move(agg);
    for (search::Hit& h : found.hits) {
      engine::QueryResult* r = resp->add_results();
      // The new result's map is empty, so the swap hands over the values and leaves the hit
      // without any. The hit's record must not be read after this.
      r->mutable_values()->swap(*h.record.mutable_values());
      r->set_score(h.score);
      r->set_index_score(h.index_score);
    }
    // Covers planning, searching and filling the response, but not Evaluate's key lookup, which
    // happens before run(). 1,500,000,000 ns is sent as 1 second and 500,000,000 nanos.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    resp->mutable_latency()->set_seconds(ns / 1000000000);
    resp->mutable_latency()->set_nanos(static_cast<int32_t>(ns % 1000000000));
    return Ok();
  }

  ServerState* state_;
};

class ScoreService final : public rec::Score::Service {
 public:
  explicit ScoreService(ServerState* state) : state_(state) {}

  grpc::Status SetScores(grpc::ServerContext* ctx, const rec::SetScoresRequest* req,
                         rec::SetScoresResponse*) override {
    return put(ctx, req->key_scores(), false);
  }
  grpc::Status IncrementScores(grpc::ServerContext* ctx, const rec::IncrementScoresRequest* req,
                               rec::IncrementScoresResponse*) override {
    return put(ctx, req->key_scores(), true);
  }

 private:
  // Resolves the key once and applies the scores in request order under the rid found. The
  // increment flag is the sole difference between the two public calls.
  grpc::Status put(grpc::ServerContext* ctx, const rec::KeyScores& ks, bool increment) {
    return RunInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll) -> Status {
      OSTCLI_TRY(store::StoredRecord found, FindByKey(tx, coll, ks.key()));
      for (const auto& s : ks.scores()) {
        // The terms of one score form a single stored term: "red" and "car" become "red car", so
        // their order matters. An empty list joins to an empty string and is refused.
        const std::string term = absl::StrJoin(s.terms(), " ");
        if (term.empty()) return InvalidArgument("a score needs a term");
        OSTCLI_RETURN_IF_ERROR(tx.PutTermScore(found.rid, term, s.count(), s.score(), increment));
      }
      return Ok();
    });
  }

  ServerState* state_;
};

}  // namespace

// The service stores the bare pointer without owning it, so the state must outlive the service.
// The same holds for the score service below.
std::unique_ptr<grpc::Service> NewEngineQueryService(ServerState* state) {
  return std::make_unique<EngineQuery>(state);
}
std::unique_ptr<grpc::Service> NewScoreService(ServerState* state) { return std::make_unique<ScoreService>(state); }

}  // namespace ostcli::server
