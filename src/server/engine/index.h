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
#include <functional>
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

// Hashes texts so that maps keyed by std::string find string_views.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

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
  bool Holds(int64_t rid) const { return doc_of_.Find(rid, rids_) != kNoDoc; }
  // Documents no longer live, which cost memory and time until a rebuild.
  size_t dead() const { return rids_.size() - doc_of_.size(); }
  size_t live() const { return doc_of_.size(); }
  // Bytes the index holds (what its arrays reserve).
  size_t MemoryBytes() const;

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
  static constexpr uint32_t kNoDoc = UINT32_MAX;

  // Distinct texts, each kept once in one arena and known by a dense id
  // (the order they came in); an open-addressing table finds a text's id.
  class Dict {
   public:
    uint32_t Intern(std::string_view text);
    // The id of text; kNone when it is not held.
    uint32_t Find(std::string_view text) const;
    std::string_view Text(uint32_t id) const {
      return {arena_.data() + offsets_[id], static_cast<size_t>(offsets_[id + 1] - offsets_[id])};
    }
    size_t size() const { return offsets_.size() - 1; }
    size_t MemoryBytes() const;
    void Shrink();
    static constexpr uint32_t kNone = UINT32_MAX;

   private:
    void grow();
    std::vector<char> arena_;
    std::vector<uint64_t> offsets_{0};  // text i is arena_[offsets_[i], offsets_[i + 1])
    std::vector<uint32_t> slots_;       // id + 1 (0: empty), by hash
  };

  // A field's values, one entry per document, so that a filter, a sort key
  // or a count reads an array: the id of the document's text in the
  // field's dictionary (kNone: no value; kList bit: several values, at
  // that index of lists), and, once the field holds a number, the number
  // (NaN for none).
  struct Column {
    static constexpr uint32_t kNone = UINT32_MAX;
    static constexpr uint32_t kList = 0x80000000u;
    Dict dict;
    std::vector<uint32_t> ids;      // by document (shorter: the rest hold nothing)
    std::vector<double> nums;       // by document, empty while the field holds no number
    std::vector<uint32_t> lists;    // a document's several values: their count, then their ids
    std::vector<double> list_nums;  // the numbers of lists' values, at the same places
    uint32_t id(uint32_t doc) const { return doc < ids.size() ? ids[doc] : kNone; }
    double num(uint32_t doc) const;
  };

  // A term's postings, in document order: blocks of up to 128, each
  // headed by its last document and its length in bytes (so that a
  // search can step over whole blocks), then per posting one varint of
  // the gap from the previous document shifted left by code_bits_ with a
  // code: 0 when the counts per column follow (one varint each), else
  // 1 + 4 * column + count - 1 when only that column holds the term, up
  // to 4 times (most postings: one byte in all).
  struct Postings {
    uint32_t count = 0;        // postings
    uint32_t last = 0;         // the last posting's document
    uint32_t block = 0;        // where the last block starts in bytes
    std::vector<uint8_t> bytes;
  };
  class Cursor;

  // Live documents by row id: an open-addressing table of document
  // numbers (keys are read from rids_).
  class DocTable {
   public:
    uint32_t Find(int64_t rid, const std::vector<int64_t>& rids) const;
    void Insert(uint32_t doc, const std::vector<int64_t>& rids);
    void Erase(int64_t rid, const std::vector<int64_t>& rids);
    size_t size() const { return size_; }
    size_t MemoryBytes() const { return slots_.capacity() * sizeof(uint32_t); }

   private:
    size_t home(int64_t rid) const;
    std::vector<uint32_t> slots_;  // doc + 1 (0: empty)
    size_t size_ = 0;
  };

  CollectionIndex() = default;
  size_t columns() const { return text_fields_.size(); }
  uint32_t fieldId(std::string_view name);
  void addDocument(int64_t rid, const ::ostrel::engine::v2::Record& record);
  void addPosting(uint32_t term, uint32_t doc, const uint16_t* tf);
  void kill(uint32_t doc);
  void shrink();
  struct Check;
  Check compile(const Cond& c, const NumericFields& numeric) const;
  bool test(uint32_t doc, const Check& k) const;

  uint64_t generation_ = 0;
  std::vector<std::string> text_fields_;
  uint32_t code_bits_ = 1;  // bits of a posting's column code
  // Documents: one per stored version of a record, in the order stored.
  std::vector<int64_t> rids_;
  bool rid_order_ = true;  // documents are in row id order (ties of scores go by it)
  std::vector<uint32_t> tokens_;  // all columns
  std::vector<uint8_t> live_;
  DocTable doc_of_;  // live documents by row id
  int64_t live_tokens_ = 0;
  // Terms and their postings.
  Dict terms_;
  std::vector<Postings> postings_;
  // While a document is added: per term the document that last met it and
  // its place among that document's terms; the document's terms and their
  // counts per column.
  std::vector<std::pair<uint32_t, uint32_t>> term_slot_;
  std::vector<uint32_t> doc_terms_;
  std::vector<uint16_t> doc_tf_;
  // Fields' values, by field id.
  std::vector<Column> columns_;
  std::vector<std::string> field_names_;
  std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> field_ids_;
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
