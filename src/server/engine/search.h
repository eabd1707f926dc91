#pragma once
// The search engine of ostrel-local: runs a search plan against one
// collection in SQLite. Full-text matches come from the collection's FTS5
// table, ranked by bm25 with each field weighted by its text match's
// weight; filters, sorts and aggregates read the typed field values.
//
// The SQL is composed from constant pieces of this file and numbered
// parameters: field names, values, query words and weights are always
// bound, never part of the statement text. Query words are quoted as FTS5
// strings, so that FTS5 syntax in a query (quotes, NEAR, OR, *, column
// filters) is searched as words.
//
// Thread rule: one call uses Run on its own read transaction.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/engine/v2/query.pb.h"
#include "ostrel/engine/v2/record.pb.h"
#include "server/engine/plan.h"
#include "server/store/store.h"
#include "util/result.h"

namespace ostcli::server::search {

struct Hit {
  int64_t rid = 0;
  ::ostrel::engine::v2::Record record;  // restricted to the plan's fields
  double score = 0;
  double index_score = 0;
};

struct Outcome {
  int64_t total = 0;  // every match, not only the page
  std::vector<Hit> hits;
  std::map<std::string, ::ostrel::engine::v2::QueryAggregateResult> aggregates;
  std::map<std::string, ::ostrel::engine::v2::QueryAggregateResult> aggregate_filters;
};

// Runs plan on collection coll. InvalidArgument for a field the collection
// does not know (in a filter, sort or aggregate) and for a value that is
// not of a field's type.
Result<Outcome> Run(store::Tx& tx, int64_t coll, const Plan& plan);

// Run without the in-memory index: every part of the search in SQL over
// the full-text table and the typed values (the reference the index's
// results are compared with).
Result<Outcome> RunInDatabase(store::Tx& tx, int64_t coll, const Plan& plan);

// The outcomes of recent plans, each kept for the store generation (see
// store::Store::Generation) it was read at: any commit of a call makes
// them all stale. Repeated searches of an unchanged collection (pages
// browsed back and forth, popular queries) are then answered without
// ranking every match again.
class ResultCache {
 public:
  // The key of a plan on a collection: every member that changes the
  // outcome.
  static std::string Key(int64_t coll, const Plan& plan);

  std::optional<Outcome> Get(const std::string& key, uint64_t generation);
  void Put(const std::string& key, uint64_t generation, const Outcome& outcome);

 private:
  static constexpr size_t kMaxEntries = 2048;
  static constexpr size_t kMaxCountedValues = 256;  // per outcome kept
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::map<std::string, Outcome, std::less<>> entries_;  // all of generation_
};

// How many records hold each of words in their searchable text (the
// fields create-indexes made searchable), for the words that occur there,
// counted up to enough (the database's full count may pass it). Words are
// compared as the index keeps them: in lower case, accents removed.
Result<std::map<std::string, int64_t>> TextTermCounts(store::Tx& tx, int64_t coll,
                                                     const std::vector<std::string>& words,
                                                     int64_t enough = INT64_MAX);

// Whether some record holds every one of words in its searchable text and
// passes filters (a filter the search would refuse is not applied here).
Result<bool> AnyMatch(store::Tx& tx, int64_t coll, const std::vector<std::string>& words,
                      const std::vector<Cond>& filters);

// The words of the plan's query text after spelling correction, joined by
// single spaces: what interactions with its results are counted under.
std::string QueryText(const Plan& plan);

}  // namespace ostcli::server::search
