// ostrel.pipeline.v2.Query and ostrel.int.pipeline.v2.Experiment (query
// pipelines: pre-steps build the search plan, the engine runs it, the
// post-steps follow) and ostrel.interaction.v2.Interaction (tokens back).
#include <chrono>

#include "ostrel/int/pipeline/v2/experiment.grpc.pb.h"
#include "ostrel/interaction/v2/interaction.grpc.pb.h"
#include "ostrel/pipeline/v2/query.grpc.pb.h"
#include "absl/strings/str_cat.h"
#include "server/codes.h"
#include "server/engine/search.h"
#include "server/pipeline_def.h"
#include "server/records.h"
#include "server/services/services.h"
#include "server/services/tokens.h"
#include "util/json_writer.h"

namespace ostcli::server {
namespace {

namespace engine = ::ostrel::engine::v2;
namespace pipeline = ::ostrel::pipeline::v2;
namespace experiment = ::ostrel::int_::pipeline::v2;
namespace interaction = ::ostrel::interaction::v2;

// Splits one nanosecond count into the two Duration fields: 1234567890 ns becomes 1 second and
// 234567890 nanos. The steady clock cannot run backwards, so neither part is negative.
void setLatency(std::chrono::steady_clock::time_point start, google::protobuf::Duration* out) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  out->set_seconds(ns / 1000000000);
  out->set_nanos(static_cast<int32_t>(ns % 1000000000));
}

// What a run of a query pipeline produces besides the variables.
struct RunOut {
  // Must be set, since runQueryPipeline writes through it without a check.
  pipeline::QueryResults* results = nullptr;
  google::protobuf::RepeatedPtrField<pipeline::Token>* tokens = nullptr;  // null: no tracking
  const pipeline::Tracking* tracking = nullptr;
  // The other pointers are borrowed from the request, the response and the caller's key, so they
  // need to stay valid only for the length of the run.
  const std::string* token_key = nullptr;  // set when tracking asks for tokens
};

// The token key when tracking asks for tokens ("" otherwise), read before
// the search's read transaction.
Result<std::string> keyFor(ServerState& state, const pipeline::Tracking& t) {
  // With no tracking the store is not touched at all. Callers still receive a valid, empty key
  // that they can point to, and the tracking type keeps it from being used for signing.
  if (t.type() == pipeline::Tracking::NONE) return std::string();
  return TokenKey(state);
}

// Runs the pre-steps into a fresh plan, takes the outcome from the result cache or the engine,
// moves it into the response and then runs the post-steps. vars is both input and output: the
// callers send it back after this returns, so changes made by the steps reach the client.
Status runQueryPipeline(ServerState& state, store::Tx& tx, int64_t coll, const pipeline::Pipeline& p,
                        Variables* vars, std::optional<int64_t> only_rid, uint64_t generation, const RunOut& out) {
  const auto start = std::chrono::steady_clock::now();
  search::Plan plan;
  OSTCLI_RETURN_IF_ERROR(
      RunSteps(p, pipeline::PRE_STEP, vars, {.tx = tx, .coll = coll, .store = state.store.get(), .plan = &plan}));
  // Applied after the pre-steps so that it overrides the paging they set. With a leftover offset
  // of 10, for example, the single wanted record would be paged past.
  if (only_rid) {
    plan.only_rid = only_rid;
    plan.offset = 0;
    plan.limit = 1;
  }
  // A step may set skip: the search and its tokens are then left out and the results stay empty,
  // but the post-steps still run and the latency is still set.
  if (!plan.skip) {
    // Built only now, when the plan has its final form including the only_rid override. A key
    // taken earlier would describe a different search.
    const std::string key = search::ResultCache::Key(coll, plan);
    std::optional<search::Outcome> cached = state.results.Get(key, generation);
    if (!cached) {
      OSTCLI_TRY(cached, search::Run(tx, coll, plan));
      // Must come before the loops below, which move the aggregates and swap the record values out
      // of this outcome. Stored later, the cache would hold an emptied one.
      state.results.Put(key, generation, *cached);
    }
    search::Outcome& found = *cached;
    out.results->set_total_results(found.total);
    // Counts the hits returned here, not the matches: an outcome with a total of 250 and 10 hits
    // reports 250 total results and 10 reads.
    out.results->set_reads(static_cast<int64_t>(found.hits.size()));
    for (auto& [name, agg] : found.aggregates) (*out.results->mutable_aggregates())[name] = std::move(agg);
    for (auto& [name, agg] : found.aggregate_filters) {
      (*out.results->mutable_aggregate_filters())[name] = std::move(agg);
    }
    // A null tracking pointer, as Evaluate passes, counts as NONE. The query text is then not
    // built either, since only tokens carry it.
    const auto type = out.tracking ? out.tracking->type() : pipeline::Tracking::NONE;
    const std::string query = type != pipeline::Tracking::NONE ? search::QueryText(plan) : std::string();
    for (search::Hit& h : found.hits) {
      engine::QueryResult* r = out.results->add_results();
      // Swapping avoids copying each record's values. It is allowed because the outcome is this
      // call's own and is not read again afterwards.
      r->mutable_values()->swap(*h.record.mutable_values());
      r->set_score(h.score);
      r->set_index_score(h.index_score);
      // Tokens are issued for every hit or for none, so a filled token list runs parallel to the
      // results: token i belongs to result i.
      if (type == pipeline::Tracking::NONE || out.tokens == nullptr || out.token_key == nullptr) continue;
      TokenClaim claim{coll, h.rid, "click", query, out.tracking->query_id(), out.tracking->sequence()};
      pipeline::Token* t = out.tokens->Add();
      // Any type besides NONE and CLICK ends in the pos/neg branch, so callers run checkTracking
      // first to keep unknown numbers out.
      if (type == pipeline::Tracking::CLICK) {
        t->mutable_click()->set_token(IssueToken(*out.token_key, claim));
      } else {
        // The kind is part of the signed payload, so one claim signed twice gives two distinct
        // tokens, and neither can stand in for the other.
        claim.kind = "pos";
        t->mutable_pos_neg()->set_pos(IssueToken(*out.token_key, claim));
        claim.kind = "neg";
        t->mutable_pos_neg()->set_neg(IssueToken(*out.token_key, claim));
      }
    }
  }
  // No plan is passed here: the search is over, and post-steps work on the variables within the
  // same transaction.
  OSTCLI_RETURN_IF_ERROR(RunSteps(p, pipeline::POST_STEP, vars, {.tx = tx, .coll = coll, .store = state.store.get()}));
  // Set last so that it covers both step stages and the search. A run that fails earlier returns
  // without a latency.
  setLatency(start, out.results->mutable_latency());
  return Ok();
}

// An enum field can arrive with a number that has no declared value. Refusing it here keeps it
// from being treated as pos/neg tracking.
Status checkTracking(const pipeline::Tracking& t) {
  if (!pipeline::Tracking::Type_IsValid(t.type())) {
    return InvalidArgument(absl::StrCat("unknown tracking type ", static_cast<int>(t.type())));
  }
  return Ok();
}

// Runs stored query pipelines: Search over the whole collection, Evaluate against one record found
// by its key. Both load the pipeline, check the request's variables before any step sees them, and
// return the variables as the steps left them.
class QueryService final : public pipeline::Query::Service {
 public:
  explicit QueryService(ServerState* state) : state_(state) {}

  grpc::Status Search(grpc::ServerContext* ctx, const pipeline::SearchRequest* req,
                      pipeline::SearchResponse* resp) override {
    // Lives outside the callback because the callback passes its address on; it has to last until
    // ReadInCollection returns.
    auto key = keyFor(*state_, req->tracking());
    if (!key.ok()) return ToStatus(key.error());
    return ReadInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll, uint64_t generation) -> Status {
      OSTCLI_RETURN_IF_ERROR(checkTracking(req->tracking()));
      OSTCLI_TRY(pipeline::Pipeline p, LoadPipeline(tx, coll, pipeline::QUERY_PIPELINE, req->pipeline().name(),
                                                    req->pipeline().version()));
      OSTCLI_TRY(Variables vars, VariablesOf(req->values()));
      OSTCLI_RETURN_IF_ERROR(CheckSearchVariables(vars));
      OSTCLI_RETURN_IF_ERROR(runQueryPipeline(*state_, tx, coll, p, &vars, std::nullopt, generation,
                                              {resp->mutable_query_results(), resp->mutable_tokens(), &req->tracking(), &*key}));
      *resp->mutable_pipeline() = p.pipeline().identifier();
      // Follows the run on purpose: converting earlier would return the request's values without
      // what the steps changed.
      StructOf(vars, resp->mutable_values());
      return Ok();
    });
  }

  grpc::Status Evaluate(grpc::ServerContext* ctx, const pipeline::EvaluateRequest* req,
                        pipeline::EvaluateResponse* resp) override {
    return ReadInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll, uint64_t generation) -> Status {
      OSTCLI_TRY(pipeline::Pipeline p, LoadPipeline(tx, coll, pipeline::QUERY_PIPELINE, req->pipeline().name(),
                                                    req->pipeline().version()));
      // The lookup uses the same transaction as the search, so the rid it yields refers to the
      // data the search reads. A failed lookup ends the call before any step runs.
      OSTCLI_TRY(store::StoredRecord found, FindByKey(tx, coll, req->key()));
      OSTCLI_TRY(Variables vars, VariablesOf(req->values()));
      OSTCLI_RETURN_IF_ERROR(CheckSearchVariables(vars));
      OSTCLI_RETURN_IF_ERROR(
          runQueryPipeline(*state_, tx, coll, p, &vars, found.rid, generation, {resp->mutable_query_results(), nullptr, nullptr}));
      *resp->mutable_pipeline() = p.pipeline().identifier();
      StructOf(vars, resp->mutable_values());
      return Ok();
    });
  }

 private:
  ServerState* state_;
};

// Runs a pipeline carried in the request itself instead of loading one by name, and otherwise
// follows the same path as QueryService::Search.
class ExperimentService final : public experiment::Experiment::Service {
 public:
  explicit ExperimentService(ServerState* state) : state_(state) {}

  grpc::Status Search(grpc::ServerContext* ctx, const experiment::SearchRequest* req,
                      experiment::SearchResponse* resp) override {
    auto key = keyFor(*state_, req->search_request().tracking());
    if (!key.ok()) return ToStatus(key.error());
    return ReadInCollection(ctx, *state_, [&](store::Tx& tx, int64_t coll, uint64_t generation) -> Status {
      const pipeline::Pipeline& p = req->pipeline();
      if (p.pipeline().type() != pipeline::QUERY_PIPELINE) {
        return InvalidArgument("an experiment runs a pipeline of type QUERY_PIPELINE");
      }
      // The steps come straight from the caller, so they are validated before any of them runs.
      OSTCLI_RETURN_IF_ERROR(ValidateSteps(p));
      // Only the tracking and the values are read from the nested request; the pipeline to run is
      // the one beside it.
      const pipeline::SearchRequest& search = req->search_request();
      OSTCLI_RETURN_IF_ERROR(checkTracking(search.tracking()));
      OSTCLI_TRY(Variables vars, VariablesOf(search.values()));
      OSTCLI_RETURN_IF_ERROR(CheckSearchVariables(vars));
      pipeline::SearchResponse* out = resp->mutable_search_response();
      OSTCLI_RETURN_IF_ERROR(runQueryPipeline(*state_, tx, coll, p, &vars, std::nullopt, generation,
                                              {out->mutable_query_results(), out->mutable_tokens(), &search.tracking(), &*key}));
      *out->mutable_pipeline() = p.pipeline().identifier();
      StructOf(vars, out->mutable_values());
      return Ok();
    });
  }

 private:
  ServerState* state_;
};

class InteractionService final : public interaction::Interaction::Service {
 public:
  explicit InteractionService(ServerState* state) : state_(state) {}

  grpc::Status ConsumeToken(grpc::ServerContext* ctx, const interaction::ConsumeTokenRequest* req,
                            interaction::ConsumeTokenResponse*) override {
    ActiveCall active(*state_);
    // A token names its collection: the call carries no project or
    // collection.
    auto scope = CheckCall(ctx, *state_, false);
    if (!scope.ok()) return ToStatus(scope.error());
    // Done before the write below, because ReadToken may start a store transaction of its own
    // through TokenKey.
    auto claim = ReadToken(*state_, req->token());
    if (!claim.ok()) return ToStatus(claim.error());
    std::string data = "{";
    for (const auto* e : util::SortedEntries(req->data())) {
      // A size above 1 means an entry already follows the brace, so the first entry gets no comma
      // and an empty map yields {}.
      if (data.size() > 1) data += ',';
      util::AppendJsonString(&data, e->first);
      data += ':';
      util::AppendJsonString(&data, e->second);
    }
    data += '}';
    return ToStatus(state_->store->Run([&](store::Tx& tx) -> Status {
      // Checked in the transaction that adds the interaction, so the record cannot disappear
      // between the check and the write.
      OSTCLI_TRY(int64_t coll, tx.CollectionOf(claim->rid));
      if (coll != claim->coll) {
        // Issued, but its record is gone.
        return NotFound(absl::StrCat("token ", ShortQuote(req->token()), " names a record that no longer exists"));
      }
      // Collection, query, record and kind come from the signed claim; the caller chooses only the
      // identifier, the weight and the data.
      return tx.AddInteraction(claim->coll, claim->query, claim->rid, claim->kind, req->identifier(), req->weight(),
                               data);
    }));
  }

 private:
  ServerState* state_;
};

}  // namespace

// The services keep the bare state pointer without owning it, so the state must outlive them.
std::unique_ptr<grpc::Service> NewQueryService(ServerState* state) { return std::make_unique<QueryService>(state); }
std::unique_ptr<grpc::Service> NewExperimentService(ServerState* state) {
  return std::make_unique<ExperimentService>(state);
}
std::unique_ptr<grpc::Service> NewInteractionService(ServerState* state) {
  return std::make_unique<InteractionService>(state);
}

}  // namespace ostcli::server
