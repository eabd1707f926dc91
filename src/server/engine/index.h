#pragma once
// The in-memory search index of ostrel-local: per collection, what a search
// reads (the full-text postings of the searchable fields and every field's
// typed values), kept beside SQLite, which stays the source of truth.
//
// An index is built from the database the first time a collection is
// searched, with commits held off so that it starts from one committed
// state, and then follows every commit (store::CommitObserver): the records
// a commit stored or deleted are read back and their documents replaced.
// Each commit that changes what searches read also counts a search
// generation in the database (store::Tx::SearchGeneration); a search uses
// the index only when the index is at the generation its own read
// transaction sees, waiting a moment for a commit's update to land, and
// otherwise searches the database as before. A crash loses nothing: the
// index is rebuilt at the next search after a start.
//
// Text is tokenised by FTS5's own unicode61 tokenizer (remove_diacritics 2,
// through fts5_api), and ranked with FTS5's bm25 formula (k1 1.2, b 0.75,
// the same idf with its floor, the same per-row and average lengths over
// all columns), so that in-memory rankings equal the full-text table's.
//
// Thread rule: the IndexSet is shared by all calls; searches read an index
// under a shared lock, commits change it under an exclusive one.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/engine/plan.h"
#include "server/store/store.h"
#include "util/result.h"

namespace ostcli::server::search {

struct Outcome;

// FTS5's unicode61 tokenizer, as the full-text tables are made with it.
class Tokenizer {
 public:
  // The calling thread's tokenizer (the tokenizer keeps a buffer per
  // instance).
  static Result<Tokenizer*> ForThread();
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Calls fn(arg, token) for every token of text, in order.
  void Each(std::string_view text, void (*fn)(void* arg, std::string_view token), void* arg);
  // The tokens of text.
  std::vector<std::string> Tokens(std::string_view text);

 private:
  Tokenizer() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One collection's index.
class CollectionIndex {
 public:
  // Every record of coll as tx reads it.
  static Result<std::unique_ptr<CollectionIndex>> Build(store::Tx& tx, int64_t coll, uint64_t generation);

  // Replaces the document of record rid with what record holds (nullptr:
  // the record is gone).
  void Put(int64_t rid, const ::ostrel::engine::v2::Record* record);

  uint64_t generation() const { return generation_; }
  void set_generation(uint64_t g) { generation_ = g; }
  const std::vector<std::string>& text_fields() const { return text_fields_; }
  bool Holds(int64_t rid) const { return doc_of_.contains(rid); }
  // Documents no longer live, which cost memory and time until a rebuild.
  size_t dead() const { return rids_.size() - doc_of_.size(); }
  size_t live() const { return doc_of_.size(); }
  // Bytes the index holds, roughly.
  size_t MemoryBytes() const;

  struct Value {
    uint32_t field;
    uint32_t text;  // in texts_
    double num;     // NaN when the text stands for no number
  };

  // The full-text part of a search: every term (one of its alternatives)
  // must occur in one of cols; weights per column of text_fields().
  struct TextQuery {
    bool any = false;
    bool impossible = false;
    std::vector<size_t> cols;
    std::vector<double> weights;
    std::vector<std::vector<std::string>> terms;  // already tokenised: one token each
  };

  // What decides comparisons of a field: numbers or texts.
  using NumericFields = std::map<std::string, bool, std::less<>>;

  // How many live documents hold term in a searchable column, counted up
  // to enough.
  int64_t Docs(const std::string& term, int64_t enough) const;

  // Whether a live document holds every one of terms (tokens) in its
  // searchable columns and passes filters.
  Result<bool> AnyMatch(const std::vector<std::string>& terms, const std::vector<Cond>& filters,
                        const NumericFields& numeric) const;

  // Runs the plan's match, filters, boosts, order, page and aggregates.
  // lifted: interaction shares by record. Outcome records are left empty
  // (the caller loads them).
  Status Search(const TextQuery& text, const Plan& plan, const NumericFields& numeric,
                const std::vector<std::pair<int64_t, double>>& lifted, Outcome* out) const;

 private:
  CollectionIndex() = default;
  struct Postings {
    std::vector<uint32_t> docs;
    std::vector<uint16_t> tf;  // columns() per document
  };
  size_t columns() const { return text_fields_.size(); }
  uint32_t internText(std::string_view text);
  uint32_t fieldId(std::string_view name);
  void addDocument(int64_t rid, const ::ostrel::engine::v2::Record& record);
  void kill(uint32_t doc);
  struct Check;
  Check compile(const Cond& c, const NumericFields& numeric) const;
  bool test(uint32_t doc, const Check& k) const;

  uint64_t generation_ = 0;
  std::vector<std::string> text_fields_;
  // Documents: one per stored version of a record, in the order stored.
  std::vector<int64_t> rids_;
  std::vector<uint32_t> tokens_;  // all columns
  std::vector<uint8_t> live_;
  std::vector<uint32_t> value_start_;  // values_[value_start_[d], value_start_[d + 1])
  std::vector<Value> values_;
  std::unordered_map<int64_t, uint32_t> doc_of_;  // live documents by row id
  int64_t live_tokens_ = 0;
  // Terms and their postings, in document order.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> terms_;
  std::vector<Postings> postings_;
  // While a document is added: per term the document that last met it and
  // its place among that document's terms; the document's terms and their
  // counts per column.
  std::vector<std::pair<uint32_t, uint32_t>> term_slot_;
  std::vector<uint32_t> doc_terms_;
  std::vector<uint16_t> doc_tf_;
  // Texts of values, each kept once.
  std::deque<std::string> texts_;
  std::unordered_map<std::string_view, uint32_t> text_ids_;
  std::vector<std::string> field_names_;
  std::unordered_map<std::string, uint32_t> field_ids_;
};

// The indexes of one store's collections.
class IndexSet : public store::CommitObserver {
 public:
  // The set of tx's store, made on first use.
  static IndexSet* Of(store::Tx& tx);

  // Runs fn with the index of coll at the generation tx reads, when there
  // is one (building it when the collection has none); returns false
  // without calling fn when the search must read the database instead.
  Result<bool> With(store::Tx& tx, int64_t coll, const std::function<Status(const CollectionIndex&)>& fn);

  void Committed(store::Tx& tx, uint64_t generation, const Changes& changes) override;

  // How many searches the indexes answered (for tests and benchmarks).
  uint64_t answered() const { return answered_.load(std::memory_order_relaxed); }

 private:
  void apply(store::Tx& tx, uint64_t generation, const Changes& changes);
  // A lock that lets a waiting writer in before new readers.
  void lockShared();
  void unlockShared();
  void lock();
  void unlock();

  store::Store* store_ = nullptr;
  std::mutex mu_;  // guards the counts below and indexes_' entries
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
  uint64_t generation_ = 0;  // of the last commit seen
  std::unordered_map<int64_t, std::unique_ptr<CollectionIndex>> indexes_;
  std::atomic<uint64_t> answered_{0};
};

}  // namespace ostcli::server::search
