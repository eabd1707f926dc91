#pragma once
// The durable state of ostrel-local in one SQLite database: collections,
// schema fields, records, pipelines and their defaults, the text-indexed
// fields and the spelling and completion vocabularies.
//
// Records are kept whole (the protocol Record, serialised) in `records`,
// whose integer row id gives the insertion order; each single value of a
// UNIQUE field is also kept in `record_values`, found by its hash, for key
// lookups and key listings. The row id is
// also the row id a full-text index (SQLite FTS5) of the fields named in
// `text_fields` can use.
//
// Every statement text is a constant; names and values from calls are only
// bound parameters.
//
// Thread rule: the Store is shared by all calls; Run serialises them (one
// connection, one mutex) and gives each its own transaction.

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "ostrel/engine/v2/record.pb.h"
#include "ostrel/engine/v2/schema.pb.h"
#include "ostrel/pipeline/v2/admin.pb.h"
#include "server/store/sqlite.h"
#include "util/result.h"

namespace ostcli::server::store {

namespace engine = ::ostrel::engine::v2;
namespace pipeline = ::ostrel::pipeline::v2;

class Tx;
struct TextWrites;

// What the calls of a write group read at every call and only schema,
// pipeline and searchable-field changes write: the schema, the searchable
// fields, the UNIQUE fields and the pipelines of each collection. The
// writer's connection keeps one across transactions, dropped at every
// such change and at every rollback; other transactions keep their own.
struct AdminCache {
  std::map<int64_t, std::shared_ptr<const std::vector<::ostrel::engine::v2::Field>>> fields;
  std::map<int64_t, std::shared_ptr<const std::vector<std::string>>> text_fields;
  std::map<int64_t, std::set<std::string>> unique;
  // By collection, type, name and version ("" for the default version).
  std::map<std::string, std::shared_ptr<const ::ostrel::pipeline::v2::Pipeline>, std::less<>> pipelines;
  void Clear() {
    fields.clear();
    text_fields.clear();
    unique.clear();
    pipelines.clear();
  }
};

// Learns of every committed change to records and to the searchable fields
// of collections, in commit order: what in-memory search indexes follow.
class CommitObserver {
 public:
  struct Changes {
    std::vector<int64_t> rids;   // records stored or deleted
    std::vector<int64_t> colls;  // collections whose searchable fields changed
  };
  virtual ~CommitObserver() = default;
  // Called right after the commit of a group of calls that changed
  // something, with the store's writes held off, on a Tx that reads the
  // committed state. generation is the search generation the commit wrote
  // (see Tx::SearchGeneration); changes may name records that the group
  // changed and then rolled back, or that no longer exist.
  virtual void Committed(Tx& tx, uint64_t generation, const Changes& changes) = 0;
};

// The largest record stored, serialised: what a client with gRPC's default
// 4 MiB message limit can still read back.
inline constexpr size_t kMaxRecordBytes = 4'000'000;

// The number a stored text stands for, by which filters, sorts and
// aggregates compare numeric, time and boolean fields: a number as
// written, a time (seconds since 1970 or RFC 3339) as seconds since 1970, a
// boolean text as 1 or 0. None for other text.
std::optional<double> NumberOf(std::string_view text);

class Store {
 public:
  // path "" keeps the data in memory.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();

  // Runs fn atomically: its changes are kept when it succeeds and undone
  // when it fails, and Run returns only after they are committed. Calls are
  // serialised; calls that arrive while another commits are grouped into
  // the next transaction (each inside its own savepoint), so that
  // concurrent writers share one commit.
  Status Run(const std::function<Status(Tx&)>& fn);

  // Runs every one of fns as Run does, and returns their results in order
  // once all are committed. They join one group when no other is being
  // written, each in its own savepoint.
  std::vector<Status> RunAll(const std::vector<std::function<Status(Tx&)>>& fns);

  // Runs fn in a read transaction (one consistent snapshot) on a
  // read-only connection of a small pool, so that searches run side by
  // side with each other and with the writes. fn must not write.
  Status Read(const std::function<Status(Tx&)>& fn);

  // Counts the commits of calls: a search result read at generation g
  // stays right while the generation is still g (deferred writes, which
  // only add vocabulary, do not count).
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // Queues a write that no caller waits for (what searches learn, such as
  // the queries train-autocomplete adds): it runs with the next group of
  // writes, or within a moment when none comes. A failing one is dropped.
  void Defer(std::function<Status(Tx&)> fn);

  // The observer of commits (an in-memory search index), made by make on
  // first use and kept for the store's life.
  CommitObserver* Observer(const std::function<std::unique_ptr<CommitObserver>()>& make);

  // Runs fn on a read transaction during which no commit happens, so that
  // what fn builds from it can follow every later commit through the
  // observer. Call it from inside Read with the read's own tx: a memory
  // store's reads already hold commits off, and fn then gets that tx.
  Status WithCommitsHeld(Tx& current, const std::function<Status(Tx&)>& fn);

  // The checkpoints that copied the write-ahead log into a file
  // database: by the store's checkpoint thread, and by the writer itself
  // (the few pages appended while the thread copied, or the whole log when
  // the thread fell behind).
  struct CheckpointCounts {
    uint64_t background = 0;
    uint64_t writer = 0;
  };
  CheckpointCounts Checkpoints() const;

  struct Statements;

 private:
  struct Pending;
  struct Reader;
  static constexpr int kMaxReaders = 16;
  Store(Db db);
  static Result<std::unique_ptr<Statements>> prepareStatements(Db& db);
  Result<std::unique_ptr<Reader>> openReader();
  static Status readOn(Db& db, Statements& st, const std::function<Status(Tx&)>& fn);
  // Runs a group of calls in one transaction.
  void runGroup(const std::vector<Pending*>& group);

  // Runs deferred writes when no call brings a group along.
  void flushLoop();
  // Copies the write-ahead log into the database file on a connection of
  // its own, so that commits never wait for it (a file database only).
  void checkpointLoop();
  static int walHook(void* store, sqlite3* db, const char* name, int pages);
  // Waits until me is done, leading groups while no one else does. q holds
  // queue_mu_.
  void await(Pending& me, std::unique_lock<std::mutex>& q);
  // As leader: runs groups until the queue is empty. q holds queue_mu_.
  void lead(std::unique_lock<std::mutex>& q);

  std::mutex queue_mu_;  // guards queue_, leader_, deferred_, stopping_
  std::vector<Pending*> queue_;
  bool leader_ = false;
  std::vector<std::function<Status(Tx&)>> deferred_;
  std::condition_variable deferred_cv_;
  bool stopping_ = false;
  std::thread flusher_;
  std::thread checkpointer_;
  std::condition_variable checkpoint_cv_;  // with queue_mu_
  bool checkpoint_due_ = false;
  bool checkpoint_running_ = false;
  bool checkpoint_copied_ = false;  // by the thread, since the writer last copied the rest
  int checkpoint_asked_at_ = 0;     // the log's pages when the thread was last asked
  std::atomic<uint64_t> background_checkpoints_{0};
  std::atomic<uint64_t> writer_checkpoints_{0};
  std::mutex mu_;  // the connection
  Db db_;
  std::unique_ptr<Statements> st_;
  std::string path_;  // "" in memory
  std::atomic<uint64_t> generation_{0};
  std::mutex observer_mu_;  // guards observer_ while it is made
  std::atomic<CommitObserver*> observer_ptr_{nullptr};
  std::unique_ptr<CommitObserver> observer_;
  std::mutex readers_mu_;  // guards idle_ and readers_
  std::condition_variable readers_cv_;
  std::vector<std::unique_ptr<Reader>> idle_;
  int readers_ = 0;  // connections opened
};

struct StoredRecord {
  int64_t rid = 0;
  engine::Record record;
};

// A vocabulary entry of one label and how often it was added.
struct VocabularyHit {
  std::string entry;
  std::string label;
  int64_t count = 0;
};

struct StoredPipeline {
  pipeline::Pipeline pipeline;
};

// The operations of one transaction. Errors carry gRPC codes where a call
// should see one (NotFound, AlreadyExists); others are internal.
// Vocabulary entries added by the calls of a write group, counted in
// memory and written once at the group's commit: (collection, kind, model,
// label, entry) to how often it was added.
using VocabularyCounts = std::map<std::tuple<int64_t, std::string, std::string, std::string, std::string>, int64_t>;

class Tx {
 public:
  // The collection's id, created with its `_id` field on first use.
  Result<int64_t> Collection(std::string_view project, std::string_view collection);

  // The collection's id when it exists (a search never creates one).
  Result<std::optional<int64_t>> FindCollection(std::string_view project, std::string_view collection);

  // Schema fields, `_id` first, then in creation order.
  Result<std::vector<engine::Field>> Fields(int64_t coll);
  // The same, shared with the cache: for calls that only read them.
  Result<std::shared_ptr<const std::vector<engine::Field>>> Schema(int64_t coll);
  Result<std::optional<engine::Field>> FindField(int64_t coll, std::string_view name);
  Status InsertField(int64_t coll, const engine::Field& field);   // AlreadyExists
  Status UpdateField(int64_t coll, std::string_view name, const engine::Field& field);
  Status DeleteField(int64_t coll, std::string_view name);

  // The first record (in insertion order) whose field holds the single
  // value (text or bytes).
  Result<std::optional<StoredRecord>> FindRecord(int64_t coll, std::string_view field, const engine::Value& value);
  // Stores record as a new record (rid 0) or over an existing one, whose
  // stored form is old when the caller has it; returns the row id.
  Result<int64_t> PutRecord(int64_t coll, int64_t rid, const engine::Record& record,
                            const engine::Record* old = nullptr);
  Status DeleteRecord(int64_t rid);
  // The record of row id rid in the collection, if any.
  Result<std::optional<engine::Record>> RecordByRid(int64_t coll, int64_t rid);
  // The collection of a row id; 0 when there is no such record.
  Result<int64_t> CollectionOf(int64_t rid);
  // Up to limit records after row id `after` holding a single value of
  // field, in insertion order: (rid, value).
  Result<std::vector<std::pair<int64_t, engine::Value>>> ListKeys(int64_t coll, std::string_view field,
                                                                  int64_t after, int limit);

  Status InsertPipeline(int64_t coll, const pipeline::Pipeline& p);  // AlreadyExists
  Result<std::optional<pipeline::Pipeline>> FindPipeline(int64_t coll, int type, std::string_view name,
                                                         std::string_view version);
  // The pipeline of a version, or of the default version when version is
  // empty; null when there is none. Shared with the cache.
  Result<std::shared_ptr<const pipeline::Pipeline>> SharedPipeline(int64_t coll, int type, std::string_view name,
                                                                   std::string_view version);
  // Filtered by type (0 = all), name and version when not empty; ordered by
  // type, name, create time; from position offset, at most limit.
  Result<std::vector<pipeline::Pipeline>> ListPipelines(int64_t coll, int type, std::string_view name,
                                                        std::string_view version, int64_t offset, int limit);
  Result<bool> DeletePipeline(int64_t coll, int type, std::string_view name, std::string_view version);
  Result<std::optional<std::string>> DefaultVersion(int64_t coll, int type, std::string_view name);
  Status SetDefaultVersion(int64_t coll, int type, std::string_view name, std::string_view version);
  Status ClearDefaultVersion(int64_t coll, int type, std::string_view name);
  // The collection's default pipeline of a type: (name, version).
  Result<std::optional<std::pair<std::string, std::string>>> CollectionDefault(int64_t coll, int type);
  Status SetCollectionDefault(int64_t coll, int type, std::string_view name, std::string_view version);

  // Fields the collection makes full-text searchable, in the order of the
  // columns of its full-text table (TextTable). Adding a field rebuilds
  // the table from the stored records.
  Status AddTextField(int64_t coll, std::string_view field);
  Result<std::vector<std::string>> TextFields(int64_t coll);
  // The name of the collection's full-text table: made of its number only.
  static std::string TextTable(int64_t coll);

  // The store this transaction belongs to.
  Store* store() const;

  // Counts the commits that changed records or searchable fields, kept in
  // the database: the generation of the state this transaction reads,
  // which an in-memory index compares with its own (0 before the first).
  Result<uint64_t> SearchGeneration();

  // A statement whose text the caller composed from constant pieces only
  // (never from call data, which it binds), prepared once per connection.
  // The caller resets it after use.
  Result<Stmt*> Dynamic(const std::string& sql);

  // Settings of the server kept with the data ("" when unset).
  Result<std::string> Setting(std::string_view name);
  Status SetSetting(std::string_view name, std::string_view value);

  // One consumed interaction token for the record rid found by the query
  // text; kind is "click", "pos" or "neg".
  Status AddInteraction(int64_t coll, std::string_view query, int64_t rid, std::string_view kind,
                        std::string_view identifier, int32_t weight, std::string_view data);
  // (rid, positive minus negative interactions) for a query text.
  Result<std::vector<std::pair<int64_t, int64_t>>> Interactions(int64_t coll, std::string_view query);
  // Term scores of a record (the engine's Score service).
  Status PutTermScore(int64_t rid, std::string_view term, int32_t count, double score, bool increment);
  // Vocabulary entries (kind "spelling" or "completion"), counted.
  Status AddVocabulary(int64_t coll, std::string_view kind, std::string_view model, std::string_view label,
                       std::string_view entry);
  // The entries of the list that the vocabulary holds, per label.
  Result<std::vector<VocabularyHit>> FindVocabulary(int64_t coll, std::string_view kind, std::string_view model,
                                                    const std::vector<std::string>& entries);
  // Entries starting with prefix, per label, at most limit rows.
  Result<std::vector<VocabularyHit>> VocabularyWithPrefix(int64_t coll, std::string_view kind,
                                                          std::string_view model, std::string_view prefix,
                                                          int limit);

 private:
  friend class Store;
  // The writer's statements bring the cache that outlives transactions.
  Tx(Db* db, Store::Statements* st);
  // What changes the schema, pipelines or searchable fields drops what
  // the cache read of them.
  void adminChanged() { cache_->Clear(); }
  // old: the record as stored before, when it is replaced.
  Status indexRecord(int64_t coll, int64_t rid, const engine::Record& record, const engine::Record* old);
  Status indexText(int64_t coll, int64_t rid, const engine::Record& record, const std::vector<std::string>& fields,
                   const engine::Record* old);
  // Writes a record's row of the full-text table now: removes the row made
  // of old (when the table holds one) and adds one of texts (none: gone),
  // one text per column.
  Status writeText(int64_t coll, int64_t rid, const std::vector<std::string>* texts,
                   const std::vector<std::string>* old);
  // TextFields as the cache holds them (no copy).
  Result<std::shared_ptr<const std::vector<std::string>>> textFields(int64_t coll);
  // Rebuilds every collection's full-text table.
  Status rebuildTextTables();
  // Makes the key rows of every collection from its records.
  Status rebuildKeyRows();
  // Writes the full-text rows the group's calls left for their commit.
  Status flushText();
  Status rebuildTextTable(int64_t coll);
  // Writes counts into the vocabulary table.
  Status writeVocabulary(const VocabularyCounts& counts);
  // The collection's UNIQUE fields, read once per transaction.
  Result<const std::set<std::string>*> uniqueFields(int64_t coll);
  // Key rows of field for every record of the collection that holds it.
  Status addKeyRows(int64_t coll, const std::string& field);
  // After a schema field was created or changed: key rows when it is a key.
  Status fieldStored(int64_t coll, const engine::Field& field);
  Db* db_;
  Store::Statements* st_;
  VocabularyCounts* vocabulary_ = nullptr;  // set in write groups: AddVocabulary counts here
  TextWrites* text_writes_ = nullptr;       // set in write groups: full-text rows wait here
  AdminCache own_cache_;
  AdminCache* cache_;
  CommitObserver::Changes* changes_ = nullptr;  // set in write groups
};

}  // namespace ostcli::server::store
