#include "server/store/store.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <set>
#include <utility>

#include <sqlite3.h>

#include "absl/strings/str_cat.h"
#include "server/codes.h"
#include "server/field_values.h"
#include "server/store/stored_values.h"
#include "util/go_format.h"
#include "util/json_writer.h"

namespace ostcli::server::store {
namespace {

// Stored in PRAGMA user_version; a database of another layout is refused
// rather than misread. Layout 1 lacked the search tables: they are built
// from the records when such a database is opened. Layout 2 kept the
// vocabulary in a table with a row id and two indexes: it is moved into
// the one ordered table of layout 3 (kVocabularyToLayout3). The full-text
// tables of layouts 1 to 3 kept a copy of their texts: layout 4's keep
// none, and older ones are rebuilt. Key rows of layouts 1 to 4 were found
// by a hash of the whole value: layout 5's hash keeps neighbouring keys
// together (keyHash), and older key rows are made again; their settings
// had a row id (kSettingsToLayout5). Key rows of layouts 1 to 5 held every
// value: layout 6's hold only short ones (kKeptKeyBytes).
constexpr int64_t kSchemaVersion = 6;

// The vocabulary in one table ordered by entry within its collection,
// kind and model: what spelling looks up (entries) and completion scans (a
// range of entries), with the label last.
constexpr const char* kVocabularyToLayout3 = R"sql(
BEGIN IMMEDIATE;
CREATE TABLE vocabulary3(
  coll INTEGER NOT NULL, kind TEXT NOT NULL, model TEXT NOT NULL, label TEXT NOT NULL,
  entry TEXT NOT NULL, count INTEGER NOT NULL, PRIMARY KEY(coll, kind, model, entry, label)) WITHOUT ROWID;
INSERT INTO vocabulary3(coll, kind, model, label, entry, count)
  SELECT coll, kind, model, label, entry, count FROM vocabulary;
DROP TABLE vocabulary;
ALTER TABLE vocabulary3 RENAME TO vocabulary;
PRAGMA user_version = 3;
COMMIT;
)sql";

constexpr const char* kWriteLayout = "PRAGMA user_version = 6";

// The setting that counts the commits searches can see (Tx::SearchGeneration).
constexpr std::string_view kSearchGeneration = "search_generation";

// The layout version is written by Open, once the data is in this layout.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS collections(
  id INTEGER PRIMARY KEY, project TEXT NOT NULL, name TEXT NOT NULL, UNIQUE(project, name));
CREATE TABLE IF NOT EXISTS fields(
  coll INTEGER NOT NULL, position INTEGER NOT NULL, name TEXT NOT NULL, data BLOB NOT NULL,
  PRIMARY KEY(coll, name));
CREATE TABLE IF NOT EXISTS records(
  rid INTEGER PRIMARY KEY AUTOINCREMENT, coll INTEGER NOT NULL, data BLOB NOT NULL);
-- Key rows: the value of each UNIQUE field of each record, found by the
-- hash of the value (keyHash). A value longer than kKeptKeyBytes is NULL
-- here: it is kept once, in the record, and compared there.
CREATE TABLE IF NOT EXISTS record_values(
  rid INTEGER NOT NULL, field TEXT NOT NULL, coll INTEGER NOT NULL, hash INTEGER NOT NULL, value,
  PRIMARY KEY(rid, field)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS record_values_hash ON record_values(coll, field, hash);
CREATE TABLE IF NOT EXISTS pipelines(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, coll INTEGER NOT NULL, type INTEGER NOT NULL,
  name TEXT NOT NULL, version TEXT NOT NULL, create_seconds INTEGER NOT NULL,
  create_nanos INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(coll, type, name, version));
CREATE TABLE IF NOT EXISTS pipeline_defaults(
  coll INTEGER NOT NULL, type INTEGER NOT NULL, name TEXT NOT NULL, version TEXT NOT NULL,
  PRIMARY KEY(coll, type, name));
CREATE TABLE IF NOT EXISTS collection_defaults(
  coll INTEGER NOT NULL, type INTEGER NOT NULL, name TEXT NOT NULL, version TEXT NOT NULL,
  PRIMARY KEY(coll, type));
CREATE TABLE IF NOT EXISTS text_fields(
  coll INTEGER NOT NULL, field TEXT NOT NULL, PRIMARY KEY(coll, field));
CREATE TABLE IF NOT EXISTS vocabulary(
  coll INTEGER NOT NULL, kind TEXT NOT NULL, model TEXT NOT NULL, label TEXT NOT NULL,
  entry TEXT NOT NULL, count INTEGER NOT NULL, PRIMARY KEY(coll, kind, model, entry, label)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS records_coll ON records(coll, rid);
-- The in-memory search index answers filters, sorts and aggregates; the
-- searches it leaves to the database (phrases, Evaluate) read the values
-- of each record from the record itself (stored_values.h). Databases of
-- earlier versions kept a copy of every value in a table: it goes at open.
DROP TABLE IF EXISTS field_values;
CREATE TABLE IF NOT EXISTS interactions(
  coll INTEGER NOT NULL, query TEXT NOT NULL, rid INTEGER NOT NULL, kind TEXT NOT NULL, identifier TEXT NOT NULL,
  count INTEGER NOT NULL, weight INTEGER NOT NULL, data TEXT NOT NULL,
  PRIMARY KEY(coll, query, rid, kind, identifier));
CREATE INDEX IF NOT EXISTS interactions_rid ON interactions(rid);
CREATE TABLE IF NOT EXISTS term_scores(
  rid INTEGER NOT NULL, term TEXT NOT NULL, count INTEGER NOT NULL, score REAL NOT NULL,
  PRIMARY KEY(rid, term)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS settings(name TEXT PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;
)sql";

// Settings of layouts 1 to 4 were kept with a row id, and so in two trees:
// every commit of a call writes one (the search generation), and then
// changed a page of each.
constexpr const char* kSettingsToLayout5 = R"sql(
CREATE TABLE settings5(name TEXT PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;
INSERT INTO settings5(name, value) SELECT name, value FROM settings;
DROP TABLE settings;
ALTER TABLE settings5 RENAME TO settings;
)sql";

// A catalogue of a hundred thousand records with its indexes is far larger
// than SQLite's default 2 MB page cache: give each connection a larger
// cache and read through a memory map.
constexpr const char* kConnectionTuning = "PRAGMA cache_size = -65536; PRAGMA mmap_size = 1073741824;";
// The writer reads through the memory map too, and keeps a small cache:
// the pages a group changes. Every commit that split a page of an index
// walks the whole cache (SQLite renumbers the split pages through a page
// number past the end, and the cache then drops everything above the
// file's size by scanning all it holds): with 64 MB of cache that walk
// cost about a tenth of the writer's time.
constexpr const char* kWriterCache = "PRAGMA cache_size = -4096;";

// Rewinds a cached statement when the operation that used it ends, so that
// no statement keeps a read open across transactions.
class Use {
 public:
  explicit Use(Stmt& s) : s_(s) { s_.Reset(); }
  ~Use() { s_.Reset(); }
  Stmt* operator->() { return &s_; }
  Stmt& operator*() { return s_; }

 private:
  Stmt& s_;
};

// The bytes of a key value, text or bytes.
const std::string& keyBytes(const engine::Value& v) {
  return v.value_case() == engine::Value::kSingleBytes ? v.single_bytes() : v.single();
}

// The hash a key row is found by (stable across versions and machines: it
// is stored). The upper 48 bits are FNV-1a over the value's kind and all
// but its last two bytes, the lower 16 bits those two bytes: keys written
// together are mostly neighbours that differ in their last characters
// (numbered ids, sorted names), and their rows then share index pages
// instead of each dirtying a page of its own at every commit.
int64_t keyHash(const engine::Value& v) {
  const std::string& bytes = keyBytes(v);
  uint64_t h = 14695981039346656037ull;
  auto mix = [&](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  mix(v.value_case() == engine::Value::kSingleBytes ? 'b' : 't');
  const size_t head = bytes.size() > 2 ? bytes.size() - 2 : 0;
  for (size_t i = 0; i < head; ++i) mix(static_cast<unsigned char>(bytes[i]));
  uint64_t tail = 0;
  for (size_t i = head; i < head + 2; ++i)
    tail = tail << 8 | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0);
  return static_cast<int64_t>((h & ~uint64_t{0xffff}) | tail);
}

void bindValue(Stmt& s, int i, const engine::Value& v) {
  if (v.value_case() == engine::Value::kSingleBytes) {
    s.BindBlob(i, v.single_bytes());
  } else {
    s.BindText(i, v.single());
  }
}

// The longest value a key row keeps: longer ones (titles, URLs, texts
// that happen to be UNIQUE) would be stored twice, and are compared with
// the record's own value instead.
constexpr size_t kKeptKeyBytes = 64;

// Binds a key row's value: NULL when the row does not keep it.
void bindKeyValue(Stmt& s, int i, const engine::Value& v) {
  if (keyBytes(v).size() > kKeptKeyBytes) {
    s.BindNull(i);
  } else {
    bindValue(s, i, v);
  }
}

bool sameKey(const engine::Value& a, const engine::Value& b) {
  return a.value_case() == b.value_case() && keyBytes(a) == keyBytes(b);
}

engine::Value columnValue(const Stmt& s, int col) {
  engine::Value v;
  if (s.IsBlob(col)) {
    v.set_single_bytes(s.Text(col));
  } else {
    v.set_single(s.Text(col));
  }
  return v;
}

// The texts of a record's full-text row, one per searchable field (the
// values of a list joined by line ends).
std::vector<std::string> textsOf(const engine::Record& record, const std::vector<std::string>& fields) {
  std::vector<std::string> texts(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    auto it = record.values().find(fields[i]);
    if (it == record.values().end()) continue;
    if (it->second.value_case() == engine::Value::kSingle) {
      texts[i] = it->second.single();
    } else if (it->second.value_case() == engine::Value::kRepeated) {
      for (const std::string& v : it->second.repeated().values()) {
        absl::StrAppend(&texts[i], texts[i].empty() ? "" : "\n", v);
      }
    }
  }
  return texts;
}

bool isKeyValue(const engine::Value& v) {
  return v.value_case() == engine::Value::kSingle || v.value_case() == engine::Value::kSingleBytes;
}

// Runs fn on tx. An exception (memory running out inside a call) is the
// call's error, never an escape past the code that ends the transaction.
Status guarded(const std::function<Status(Tx&)>& fn, Tx& tx) {
  try {
    return fn(tx);
  } catch (const std::bad_alloc&) {
    return Error::WithCode(kInternal, "out of memory");
  } catch (const std::exception& e) {
    return Error::WithCode(kInternal, absl::StrCat("internal error: ", e.what()));
  }
}

Error corrupt(std::string_view what) { return Error::WithCode(kInternal, absl::StrCat("stored ", std::string(what), " is damaged")); }

}  // namespace

struct Store::Statements {
  Store* store = nullptr;
  Stmt begin, commit, rollback, savepoint, rollback_to, release;
  Stmt find_coll, insert_coll;
  Stmt fields, max_position, insert_field, update_field, delete_field;
  Stmt find_record, insert_record, update_record, delete_record, delete_values, insert_value, delete_value,
      list_keys;
  Stmt insert_pipeline, find_pipeline, list_pipelines, delete_pipeline;
  Stmt get_default, set_default, clear_default, get_coll_default, set_coll_default;
  Stmt add_text_field, text_fields, add_vocab, add_vocab_n, find_vocab, vocab_prefix;
  Stmt begin_read, find_coll_only, record_coll, record_by_rid, coll_records;
  Stmt get_setting, set_setting, add_interaction, interactions_of, delete_interactions;
  Stmt set_term_score, add_term_score, delete_term_scores;
  // Statements whose text the search engine composes from constant pieces,
  // prepared once per connection.
  std::map<std::string, Stmt, std::less<>> dynamic;
  std::unique_ptr<AdminCache> cache;  // the writer's only
};

// The full-text rows a write group's calls change, written once at the
// group's commit rather than call by call. FTS5 writes out what it holds
// in memory at every savepoint, and each call runs in one, so rows written
// call by call would make a segment per call; gathered here they make one
// per group. A call's rows join the group's only when the call succeeds.
struct TextWrites {
  struct Row {
    int64_t coll = 0;
    bool existed = false;  // the table held a row for the record when the group began
    bool gone = false;     // the record was deleted
    std::vector<std::string> texts;
    std::vector<std::string> old;  // when it existed: the texts of the row the table held
  };
  std::vector<std::pair<int64_t, Row>> call;  // the current call's, in order
  std::set<int64_t> rebuilt;                  // collections whose table the call rebuilt
  std::map<int64_t, Row> group;               // by record

  void Add(int64_t rid, Row row) {
    // A record already changed by this call: its first change says whether
    // the table held it.
    for (auto& [r, earlier] : call) {
      if (r == rid) {
        row.existed = earlier.existed;
        row.old = std::move(earlier.old);
        earlier = std::move(row);
        return;
      }
    }
    call.emplace_back(rid, std::move(row));
  }
  // A rebuilt table holds every record as stored now.
  void Rebuilt(int64_t coll) {
    rebuilt.insert(coll);
    std::erase_if(call, [&](const auto& r) { return r.second.coll == coll; });
  }
  void Keep() {
    for (int64_t coll : rebuilt) std::erase_if(group, [&](const auto& r) { return r.second.coll == coll; });
    for (auto& [rid, row] : call) {
      auto [it, added] = group.try_emplace(rid, std::move(row));
      if (!added) {
        row.existed = it->second.existed;
        row.old = std::move(it->second.old);
        it->second = std::move(row);
      }
    }
    Drop();
  }
  void Drop() {
    call.clear();
    rebuilt.clear();
  }
};

Tx::Tx(Db* db, Store::Statements* st) : db_(db), st_(st), cache_(st->cache ? st->cache.get() : &own_cache_) {}

struct Store::Reader {
  Db db;
  std::unique_ptr<Statements> st;
};

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  OSTCLI_TRY(Db db, Db::Open(path));
  int64_t version = 0;
  {
    OSTCLI_TRY(Stmt v, db.Prepare("PRAGMA user_version"));
    OSTCLI_TRY(bool row, v.Step());
    version = row ? v.Int(0) : 0;
    if (version < 0 || version > kSchemaVersion) {
      return Error::New(absl::StrCat("database ", path, " has layout version ", version, ", this server knows ",
                                     kSchemaVersion));
    }
  }
  bool has_vocabulary = false;
  if (version == 1 || version == 2) {
    OSTCLI_TRY(Stmt t, db.Prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'vocabulary'"));
    OSTCLI_TRY(has_vocabulary, t.Step());
  }
  if (has_vocabulary) {
    if (Status moved = db.Exec(kVocabularyToLayout3); !moved.ok()) {
      (void)db.Clean();
      return Error::Wrap(absl::StrCat("database ", path, ": moving the vocabulary to layout 3"), moved.error());
    }
  }
  if (version >= 1 && version <= 5) {
    // Key rows of earlier layouts held long values twice, or were found by
    // another hash: they are made again from the records below (until that
    // commits, the layout stays).
    OSTCLI_RETURN_IF_ERROR(db.Exec("DROP TABLE IF EXISTS record_values"));
  }
  OSTCLI_RETURN_IF_ERROR(db.Exec(kSchema));
  OSTCLI_RETURN_IF_ERROR(db.Exec(kConnectionTuning));
  OSTCLI_RETURN_IF_ERROR(db.Exec(kWriterCache));
  OSTCLI_RETURN_IF_ERROR(AddStoredValues(db));
  OSTCLI_TRY(auto st, prepareStatements(db));
  std::unique_ptr<Store> store(new Store(std::move(db)));
  st->store = store.get();
  st->cache = std::make_unique<AdminCache>();
  store->st_ = std::move(st);
  store->path_ = path;
  if (!path.empty()) {
    // Commits append to the write-ahead log; a thread of the store's
    // copies it into the database file (a checkpoint), so that the writer
    // never waits for that copy and its fsync.
    OSTCLI_RETURN_IF_ERROR(store->db_.Exec("PRAGMA wal_autocheckpoint = 0"));
    sqlite3_wal_hook(store->db_.raw(), &Store::walHook, store.get());
    store->checkpointer_ = std::thread([s = store.get()] { s->checkpointLoop(); });
  }
  // The layout is written with the data that makes it so: a start that
  // ends half way converts again.
  if (version >= 1 && version <= 5) {
    OSTCLI_RETURN_IF_ERROR(store->Run([version](Tx& tx) -> Status {
      if (version <= 3) OSTCLI_RETURN_IF_ERROR(tx.rebuildTextTables());
      if (version <= 4) OSTCLI_RETURN_IF_ERROR(tx.db_->Exec(kSettingsToLayout5));
      OSTCLI_RETURN_IF_ERROR(tx.rebuildKeyRows());
      return tx.db_->Exec(kWriteLayout);
    }));
  } else if (version == 0) {
    OSTCLI_RETURN_IF_ERROR(store->db_.Exec(kWriteLayout));
  }
  return store;
}

Result<std::unique_ptr<Store::Statements>> Store::prepareStatements(Db& db) {
  auto st = std::make_unique<Statements>();
  const std::pair<Stmt*, const char*> all[] = {
      {&st->begin, "BEGIN IMMEDIATE"},
      {&st->commit, "COMMIT"},
      {&st->rollback, "ROLLBACK"},
      {&st->savepoint, "SAVEPOINT call"},
      {&st->rollback_to, "ROLLBACK TO call"},
      {&st->release, "RELEASE call"},
      {&st->find_coll, "SELECT id FROM collections WHERE project = ?1 AND name = ?2"},
      {&st->insert_coll, "INSERT INTO collections(project, name) VALUES(?1, ?2)"},
      {&st->fields, "SELECT data FROM fields WHERE coll = ?1 ORDER BY position"},
      {&st->max_position, "SELECT COALESCE(MAX(position), -1) FROM fields WHERE coll = ?1"},
      {&st->insert_field, "INSERT INTO fields(coll, position, name, data) VALUES(?1, ?2, ?3, ?4)"},
      {&st->update_field, "UPDATE fields SET name = ?3, data = ?4 WHERE coll = ?1 AND name = ?2"},
      {&st->delete_field, "DELETE FROM fields WHERE coll = ?1 AND name = ?2"},
      {&st->find_record,
       "SELECT r.rid, r.data, v.value IS NULL FROM record_values v INDEXED BY record_values_hash "
       "JOIN records r ON r.rid = v.rid "
       "WHERE v.coll = ?1 AND v.field = ?2 AND v.hash = ?4 AND (v.value = ?3 OR v.value IS NULL) ORDER BY v.rid"},
      {&st->insert_record, "INSERT INTO records(coll, data) VALUES(?1, ?2)"},
      {&st->update_record, "UPDATE records SET data = ?2 WHERE rid = ?1"},
      {&st->delete_record, "DELETE FROM records WHERE rid = ?1"},
      {&st->delete_values, "DELETE FROM record_values WHERE rid = ?1"},
      {&st->insert_value,
       "INSERT OR REPLACE INTO record_values(coll, field, value, rid, hash) VALUES(?1, ?2, ?3, ?4, ?5)"},
      {&st->delete_value, "DELETE FROM record_values WHERE rid = ?1 AND field = ?2"},
      {&st->list_keys,
       "SELECT v.rid, v.value, CASE WHEN v.value IS NULL THEN r.data END FROM records r "
       "JOIN record_values v ON v.rid = r.rid AND v.field = ?2 "
       "WHERE r.coll = ?1 AND r.rid > ?3 ORDER BY r.rid LIMIT ?4"},
      {&st->insert_pipeline,
       "INSERT INTO pipelines(coll, type, name, version, create_seconds, create_nanos, data) "
       "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
      {&st->find_pipeline, "SELECT data FROM pipelines WHERE coll = ?1 AND type = ?2 AND name = ?3 AND version = ?4"},
      {&st->list_pipelines,
       "SELECT data FROM pipelines WHERE coll = ?1 AND (?2 = 0 OR type = ?2) AND (?3 = '' OR name = ?3) "
       "AND (?4 = '' OR version = ?4) ORDER BY type, name, create_seconds, create_nanos, seq LIMIT ?6 OFFSET ?5"},
      {&st->delete_pipeline, "DELETE FROM pipelines WHERE coll = ?1 AND type = ?2 AND name = ?3 AND version = ?4"},
      {&st->get_default, "SELECT version FROM pipeline_defaults WHERE coll = ?1 AND type = ?2 AND name = ?3"},
      {&st->set_default,
       "INSERT INTO pipeline_defaults(coll, type, name, version) VALUES(?1, ?2, ?3, ?4) "
       "ON CONFLICT(coll, type, name) DO UPDATE SET version = excluded.version"},
      {&st->clear_default, "DELETE FROM pipeline_defaults WHERE coll = ?1 AND type = ?2 AND name = ?3"},
      {&st->get_coll_default, "SELECT name, version FROM collection_defaults WHERE coll = ?1 AND type = ?2"},
      {&st->set_coll_default,
       "INSERT INTO collection_defaults(coll, type, name, version) VALUES(?1, ?2, ?3, ?4) "
       "ON CONFLICT(coll, type) DO UPDATE SET name = excluded.name, version = excluded.version"},
      {&st->add_text_field, "INSERT OR IGNORE INTO text_fields(coll, field) VALUES(?1, ?2)"},
      {&st->text_fields, "SELECT field FROM text_fields WHERE coll = ?1 ORDER BY field"},
      {&st->add_vocab,
       "INSERT INTO vocabulary(coll, kind, model, label, entry, count) VALUES(?1, ?2, ?3, ?4, ?5, 1) "
       "ON CONFLICT(coll, kind, model, label, entry) DO UPDATE SET count = count + 1"},
      {&st->add_vocab_n,
       "INSERT INTO vocabulary(coll, kind, model, label, entry, count) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
       "ON CONFLICT(coll, kind, model, label, entry) DO UPDATE SET count = count + excluded.count"},
      {&st->find_vocab,
       "SELECT entry, label, count FROM vocabulary WHERE coll = ?1 AND kind = ?2 AND model = ?3 "
       "AND entry IN (SELECT value FROM json_each(?4))"},
      {&st->begin_read, "BEGIN"},
      {&st->find_coll_only, "SELECT id FROM collections WHERE project = ?1 AND name = ?2"},
      {&st->record_coll, "SELECT coll FROM records WHERE rid = ?1"},
      {&st->record_by_rid, "SELECT data FROM records WHERE rid = ?1 AND coll = ?2"},
      {&st->coll_records, "SELECT rid, data FROM records WHERE coll = ?1 ORDER BY rid"},
      {&st->get_setting, "SELECT value FROM settings WHERE name = ?1"},
      {&st->set_setting, "INSERT OR REPLACE INTO settings(name, value) VALUES(?1, ?2)"},
      {&st->add_interaction,
       "INSERT INTO interactions(coll, query, rid, kind, identifier, count, weight, data) "
       "VALUES(?1, ?2, ?3, ?4, ?5, 1, ?6, ?7) ON CONFLICT(coll, query, rid, kind, identifier) DO UPDATE SET "
       "count = count + 1, weight = weight + excluded.weight, data = excluded.data"},
      {&st->interactions_of,
       "SELECT rid, SUM(CASE kind WHEN 'neg' THEN -count ELSE count END) FROM interactions "
       "WHERE coll = ?1 AND query = ?2 GROUP BY rid"},
      {&st->delete_interactions, "DELETE FROM interactions WHERE rid = ?1"},
      {&st->set_term_score, "INSERT OR REPLACE INTO term_scores(rid, term, count, score) VALUES(?1, ?2, ?3, ?4)"},
      {&st->add_term_score,
       "INSERT INTO term_scores(rid, term, count, score) VALUES(?1, ?2, ?3, ?4) ON CONFLICT(rid, term) "
       "DO UPDATE SET count = count + excluded.count, score = score + excluded.score"},
      {&st->delete_term_scores, "DELETE FROM term_scores WHERE rid = ?1"},
      {&st->vocab_prefix,
       "SELECT entry, label, count FROM vocabulary WHERE coll = ?1 AND kind = ?2 AND model = ?3 "
       "AND entry >= ?4 AND (?5 = '' OR entry < ?5) ORDER BY entry LIMIT ?6"},
  };
  for (const auto& [stmt, sql] : all) {
    OSTCLI_TRY(*stmt, db.Prepare(sql));
  }
  return st;
}

Store::Store(Db db) : db_(std::move(db)) {}

// The log's size in pages after which the checkpoint thread copies it
// into the database, and after which the writer copies it itself (the
// checkpoint thread could not keep up). A copy of a longer log writes each
// page fewer times: the pages a commit changes are mostly the same ones.
constexpr int kCheckpointPages = 8000;
constexpr int kWriterCheckpointPages = 16000;

// Only a log that was copied whole when a write transaction begins starts
// again from its beginning, and beside a busy writer the checkpoint thread
// never copies it whole: the writer goes on appending while it copies. So
// once the thread has copied its part, the writer copies the few pages it
// appended meanwhile, and the next transaction starts the log again.
int Store::walHook(void* arg, sqlite3* db, const char* name, int pages) {
  auto* store = static_cast<Store*>(arg);
  bool finish = pages >= kWriterCheckpointPages;
  {
    std::lock_guard<std::mutex> q(store->queue_mu_);
    if (store->checkpoint_copied_) {
      store->checkpoint_copied_ = false;
      finish = true;
    } else if (pages >= kCheckpointPages && !store->checkpoint_due_ && !store->checkpoint_running_ &&
               pages >= store->checkpoint_asked_at_ + kCheckpointPages / 4) {
      // Asked again only once the log grew on: a reader that keeps an old
      // state keeps the log from starting again.
      store->checkpoint_due_ = true;
      store->checkpoint_asked_at_ = pages;
      store->checkpoint_cv_.notify_one();
    }
    if (pages < store->checkpoint_asked_at_) store->checkpoint_asked_at_ = 0;  // started again
  }
  if (finish) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    store->writer_checkpoints_.fetch_add(1, std::memory_order_relaxed);
  }
  return SQLITE_OK;
}

void Store::checkpointLoop() {
  auto db = Db::OpenSecond(path_);
  // A connection learns that the database keeps a write-ahead log when it
  // first reads it; until then a checkpoint on it copies nothing.
  const bool usable = db.ok() && db->Exec("SELECT 1 FROM sqlite_schema LIMIT 1").ok();
  std::unique_lock<std::mutex> q(queue_mu_);
  for (;;) {
    checkpoint_cv_.wait(q, [&] { return checkpoint_due_ || stopping_; });
    if (stopping_) return;
    checkpoint_due_ = false;
    // Without a connection of its own the writer copies the log itself.
    if (!usable) continue;
    checkpoint_running_ = true;
    q.unlock();
    int log = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    q.lock();
    checkpoint_running_ = false;
    if (rc == SQLITE_OK && copied > 0) {
      checkpoint_copied_ = true;
      background_checkpoints_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

Store::CheckpointCounts Store::Checkpoints() const {
  return {background_checkpoints_.load(std::memory_order_relaxed), writer_checkpoints_.load(std::memory_order_relaxed)};
}

Store::~Store() {
  {
    std::lock_guard<std::mutex> q(queue_mu_);
    stopping_ = true;
  }
  deferred_cv_.notify_all();
  checkpoint_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  if (checkpointer_.joinable()) checkpointer_.join();
  // What is still deferred is written before the store closes.
  (void)Run([](Tx&) { return Ok(); });
  // Statements before the connection they belong to.
  idle_.clear();
  st_.reset();
}

Status Store::Read(const std::function<Status(Tx&)>& fn) {
  if (path_.empty()) {
    // An in-memory database has one connection: reads take turns with
    // the writes.
    std::lock_guard<std::mutex> lock(mu_);
    return readOn(db_, *st_, fn);
  }
  std::unique_ptr<Reader> r;
  {
    std::unique_lock<std::mutex> lock(readers_mu_);
    readers_cv_.wait(lock, [&] { return !idle_.empty() || readers_ < kMaxReaders; });
    if (!idle_.empty()) {
      r = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++readers_;
    }
  }
  if (!r) {
    auto opened = openReader();
    if (!opened.ok()) {
      std::lock_guard<std::mutex> lock(readers_mu_);
      --readers_;
      readers_cv_.notify_one();
      return opened.error();
    }
    r = std::move(*opened);
  }
  Status result = readOn(r->db, *r->st, fn);
  // A connection that could not be brought back to a clean state is
  // closed; the next read opens a new one.
  const bool clean = !r->db.InTransaction();
  if (!clean) r.reset();
  std::lock_guard<std::mutex> lock(readers_mu_);
  if (clean) {
    idle_.push_back(std::move(r));
  } else {
    --readers_;
  }
  readers_cv_.notify_one();
  return result;
}

Result<std::unique_ptr<Store::Reader>> Store::openReader() {
  OSTCLI_TRY(Db db, Db::OpenReadOnly(path_));
  OSTCLI_RETURN_IF_ERROR(db.Exec(kConnectionTuning));
  OSTCLI_RETURN_IF_ERROR(AddStoredValues(db));
  OSTCLI_TRY(auto st, prepareStatements(db));
  st->store = this;
  return std::make_unique<Reader>(Reader{std::move(db), std::move(st)});
}

Status Store::readOn(Db& db, Statements& st, const std::function<Status(Tx&)>& fn) {
  // Whatever an earlier failure left behind is cleared first.
  if (db.InTransaction()) OSTCLI_RETURN_IF_ERROR(db.Clean());
  if (Status begun = Use(st.begin_read)->Run(); !begun.ok()) {
    (void)db.Clean();
    return begun;
  }
  Tx tx(&db, &st);
  Status result = guarded(fn, tx);
  // A read changes nothing: ending it only lets the next write's pages be
  // checkpointed. Statements a failed read left under way are reset too.
  if (!Use(st.rollback)->Run().ok() || !result.ok() || db.InTransaction()) (void)db.Clean();
  return result;
}

void Store::Defer(std::function<Status(Tx&)> fn) {
  std::lock_guard<std::mutex> q(queue_mu_);
  if (stopping_) return;
  deferred_.push_back(std::move(fn));
  if (!flusher_.joinable()) flusher_ = std::thread([this] { flushLoop(); });
  deferred_cv_.notify_all();
}

void Store::flushLoop() {
  std::unique_lock<std::mutex> q(queue_mu_);
  while (!stopping_) {
    deferred_cv_.wait(q, [&] { return stopping_ || !deferred_.empty(); });
    if (stopping_) break;
    // Gather what arrives meanwhile into one commit.
    deferred_cv_.wait_for(q, std::chrono::milliseconds(50), [&] { return stopping_; });
    q.unlock();
    // A group of no calls: what it writes only adds vocabulary, which no
    // search result depends on, so the generation stays (see Generation).
    runGroup({});
    q.lock();
  }
}

struct Store::Pending {
  const std::function<Status(Tx&)>* fn = nullptr;
  Status result;
  bool done = false;
  // Signalled when done: each waiter is woken once, for its own result,
  // rather than every waiter at every commit.
  std::condition_variable cv;
};

void Store::await(Pending& me, std::unique_lock<std::mutex>& q) {
  // The first caller to find no leader runs groups until the queue is
  // empty; the others wait for their result.
  while (!me.done) {
    if (!leader_) {
      lead(q);
    } else {
      me.cv.wait(q);
    }
  }
}

Status Store::Run(const std::function<Status(Tx&)>& fn) {
  Pending me{&fn, Ok()};
  std::unique_lock<std::mutex> q(queue_mu_);
  queue_.push_back(&me);
  await(me, q);
  return me.result;
}

std::vector<Status> Store::RunAll(const std::vector<std::function<Status(Tx&)>>& fns) {
  std::vector<std::unique_ptr<Pending>> mine;
  mine.reserve(fns.size());
  std::unique_lock<std::mutex> q(queue_mu_);
  for (const auto& fn : fns) {
    mine.push_back(std::make_unique<Pending>());
    mine.back()->fn = &fn;
    queue_.push_back(mine.back().get());
  }
  for (auto& me : mine) await(*me, q);
  std::vector<Status> out;
  out.reserve(mine.size());
  for (auto& me : mine) out.push_back(std::move(me->result));
  return out;
}

void Store::lead(std::unique_lock<std::mutex>& q) {
  leader_ = true;
  while (!queue_.empty()) {
    std::vector<Pending*> group;
    group.swap(queue_);
    q.unlock();
    runGroup(group);
    q.lock();
    for (Pending* p : group) {
      p->done = true;
      p->cv.notify_one();
    }
  }
  // The queue is empty: whoever comes next leads.
  leader_ = false;
}

void Store::runGroup(const std::vector<Pending*>& group) {
  std::vector<std::function<Status(Tx&)>> deferred;
  {
    std::lock_guard<std::mutex> q(queue_mu_);
    deferred.swap(deferred_);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The group holds other callers' work: the deadline of the call whose
  // thread happens to run it must not cut it short.
  ScopedStopCheck unstoppable(nullptr);
  // Whatever an earlier failure left behind is cleared first: one failed
  // call must never keep the next ones from their transaction.
  Status begin = db_.InTransaction() ? db_.Clean() : Ok();
  if (begin.ok()) begin = Use(st_->begin)->Run();
  // Whatever a failed call read of what it changed is read again: every
  // failure drops the cache.
  auto failed = [&] { st_->cache->Clear(); };
  if (!begin.ok()) {
    failed();
    (void)db_.Clean();
    for (Pending* p : group) p->result = begin;
    return;
  }
  Tx tx(&db_, st_.get());
  CommitObserver::Changes changes;
  tx.changes_ = &changes;
  // Vocabulary entries are counted per call and kept only for the calls
  // that succeed; the group writes each entry once, before it commits.
  VocabularyCounts group_vocabulary, call_vocabulary;
  tx.vocabulary_ = &call_vocabulary;
  // Full-text rows likewise, written once at the commit.
  TextWrites text_writes;
  tx.text_writes_ = &text_writes;
  auto keepVocabulary = [&] {
    for (auto& [entry, n] : call_vocabulary) group_vocabulary[entry] += n;
    call_vocabulary.clear();
    text_writes.Keep();
  };
  for (const auto& fn : deferred) {
    // Each in its own savepoint: one that fails leaves nothing behind.
    if (!Use(st_->savepoint)->Run().ok()) break;
    call_vocabulary.clear();
    text_writes.Drop();
    if (Status done = guarded(fn, tx); done.ok()) {
      keepVocabulary();
    } else {
      failed();
      if (Status undone = Use(st_->rollback_to)->Run(); !undone.ok()) {
        (void)db_.Clean();
        for (Pending* p : group) p->result = undone;
        return;
      }
    }
    (void)Use(st_->release)->Run();
  }
  bool any_ok = false;
  for (Pending* p : group) {
    if (Status saved = Use(st_->savepoint)->Run(); !saved.ok()) {
      failed();
      p->result = saved;
      continue;
    }
    call_vocabulary.clear();
    text_writes.Drop();
    p->result = guarded(*p->fn, tx);
    if (!p->result.ok()) failed();
    if (!db_.InTransaction()) {
      // SQLite gave the transaction up: nothing of the group is stored.
      failed();
      Error lost = p->result.ok() ? Error::WithCode(kInternal, "database: transaction rolled back")
                                  : p->result.error();
      for (Pending* q : group) {
        if (q->result.ok() || q == p) q->result = lost;
      }
      (void)db_.Clean();
      return;
    }
    if (!p->result.ok()) {
      // A failed call leaves nothing behind; the others keep their work.
      if (Status undone = Use(st_->rollback_to)->Run(); !undone.ok()) {
        // What it left could not be undone alone: nothing of the group is
        // stored.
        for (Pending* q : group) {
          if (q->result.ok()) q->result = undone;
        }
        (void)db_.Clean();
        return;
      }
    } else {
      any_ok = true;
    }
    Status released = Use(st_->release)->Run();
    if (!released.ok() && p->result.ok()) p->result = released;
    if (p->result.ok()) keepVocabulary();
  }
  tx.vocabulary_ = nullptr;
  text_writes.Drop();  // a last call that failed
  Status counted = tx.flushText();
  tx.text_writes_ = nullptr;
  if (counted.ok() && !group_vocabulary.empty()) counted = tx.writeVocabulary(group_vocabulary);
  // Commits that change what searches read count in the database too, so
  // that a search can tell the state it reads.
  const bool searched = any_ok && (!changes.rids.empty() || !changes.colls.empty());
  uint64_t search_generation = 0;
  if (searched && counted.ok()) {
    auto g = tx.SearchGeneration();
    counted = g.ok() ? tx.SetSetting(kSearchGeneration, std::to_string(*g + 1)) : g.error();
    if (g.ok()) search_generation = *g + 1;
  }
  Status commit = !counted.ok()                    ? counted
                  : any_ok || !deferred.empty() ? Use(st_->commit)->Run()
                                                : Use(st_->rollback)->Run();
  if (commit.ok() && any_ok) generation_.fetch_add(1, std::memory_order_release);
  if (commit.ok() && searched && !db_.InTransaction()) {
    if (CommitObserver* o = observer_ptr_.load(std::memory_order_acquire)) {
      tx.changes_ = nullptr;
      o->Committed(tx, search_generation, changes);
    }
  }
  if (!commit.ok() || db_.InTransaction()) {
    failed();
    (void)Use(st_->rollback)->Run();
    (void)db_.Clean();
    if (commit.ok()) commit = Error::WithCode(kInternal, "database: transaction not ended");
    for (Pending* p : group) {
      if (p->result.ok()) p->result = commit;
    }
  }
}

Result<int64_t> Tx::Collection(std::string_view project, std::string_view collection) {
  {
    Use s(st_->find_coll);
    s->BindText(1, project).BindText(2, collection);
    OSTCLI_TRY(bool row, s->Step());
    if (row) return s->Int(0);
  }
  {
    Use s(st_->insert_coll);
    s->BindText(1, project).BindText(2, collection);
    OSTCLI_RETURN_IF_ERROR(s->Run());
  }
  int64_t id = db_->LastInsertRowid();
  engine::Field f;
  f.set_name("_id");
  f.set_type(engine::Field::STRING);
  f.set_mode(engine::Field::UNIQUE);
  OSTCLI_RETURN_IF_ERROR(InsertField(id, f));
  return id;
}

Result<std::shared_ptr<const std::vector<engine::Field>>> Tx::Schema(int64_t coll) {
  auto& cached = cache_->fields[coll];
  if (cached) return cached;
  Use s(st_->fields);
  s->Bind(1, coll);
  auto out = std::make_shared<std::vector<engine::Field>>();
  for (;;) {
    OSTCLI_TRY(bool row, s->Step());
    if (!row) break;
    engine::Field f;
    std::string_view data = s->TextView(0);
    if (!f.ParseFromArray(data.data(), static_cast<int>(data.size()))) return corrupt("field");
    out->push_back(std::move(f));
  }
  cached = out;
  return cached;
}

Result<std::vector<engine::Field>> Tx::Fields(int64_t coll) {
  OSTCLI_TRY(auto schema, Schema(coll));
  return *schema;
}

Result<std::optional<engine::Field>> Tx::FindField(int64_t coll, std::string_view name) {
  OSTCLI_TRY(auto schema, Schema(coll));
  for (const engine::Field& f : *schema) {
    if (f.name() == name) return std::optional<engine::Field>(f);
  }
  return std::optional<engine::Field>();
}

Status Tx::InsertField(int64_t coll, const engine::Field& field) {
  OSTCLI_TRY(auto existing, FindField(coll, field.name()));
  if (existing) return AlreadyExists(absl::StrCat("field ", ShortQuote(field.name()), " already exists"));
  int64_t position;
  {
    Use s(st_->max_position);
    s->Bind(1, coll);
    OSTCLI_TRY(bool row, s->Step());
    position = row ? s->Int(0) + 1 : 0;
  }
  {
    Use s(st_->insert_field);
    s->Bind(1, coll).Bind(2, position).BindText(3, field.name()).BindBlob(4, field.SerializeAsString());
    OSTCLI_RETURN_IF_ERROR(s->Run());
  }
  return fieldStored(coll, field);
}

Status Tx::fieldStored(int64_t coll, const engine::Field& field) {
  adminChanged();
  // Records may already hold the field (fields not in the schema are
  // stored as they come): a key field gets their key rows.
  if (field.mode() == engine::Field::UNIQUE) return addKeyRows(coll, field.name());
  return Ok();
}

Status Tx::UpdateField(int64_t coll, std::string_view name, const engine::Field& field) {
  if (field.name() != name) {
    OSTCLI_TRY(auto existing, FindField(coll, field.name()));
    if (existing) return AlreadyExists(absl::StrCat("field ", ShortQuote(field.name()), " already exists"));
  }
  {
    Use s(st_->update_field);
    s->Bind(1, coll).BindText(2, name).BindText(3, field.name()).BindBlob(4, field.SerializeAsString());
    OSTCLI_RETURN_IF_ERROR(s->Run());
  }
  return fieldStored(coll, field);
}

Result<const std::set<std::string>*> Tx::uniqueFields(int64_t coll) {
  auto it = cache_->unique.find(coll);
  if (it == cache_->unique.end()) {
    OSTCLI_TRY(auto fields, Schema(coll));
    std::set<std::string> names;
    for (const engine::Field& f : *fields) {
      if (f.mode() == engine::Field::UNIQUE) names.insert(f.name());
    }
    it = cache_->unique.emplace(coll, std::move(names)).first;
  }
  return &it->second;
}

Status Tx::addKeyRows(int64_t coll, const std::string& field) {
  Use all(st_->coll_records);
  all->Bind(1, coll);
  Use s(st_->insert_value);
  for (;;) {
    OSTCLI_TRY(bool row, all->Step());
    if (!row) return Ok();
    engine::Record r;
    std::string_view data = all->TextView(1);
    if (!r.ParseFromArray(data.data(), static_cast<int>(data.size()))) return corrupt("record");
    auto v = r.values().find(field);
    if (v == r.values().end() || !isKeyValue(v->second)) continue;
    s->Reset();
    s->Bind(1, coll).BindText(2, field);
    bindKeyValue(*s, 3, v->second);
    s->Bind(4, all->Int(0)).Bind(5, keyHash(v->second));
    OSTCLI_RETURN_IF_ERROR(s->Run());
  }
}

Status Tx::DeleteField(int64_t coll, std::string_view name) {
  adminChanged();
  Use s(st_->delete_field);
  s->Bind(1, coll).BindText(2, name);
  return s->Run();
}

Result<std::optional<StoredRecord>> Tx::FindRecord(int64_t coll, std::string_view field, const engine::Value& value) {
  if (!isKeyValue(value)) return std::optional<StoredRecord>();
  Use s(st_->find_record);
  s->Bind(1, coll).BindText(2, field);
  bindValue(*s, 3, value);
  s->Bind(4, keyHash(value));
  for (;;) {
    OSTCLI_TRY(bool row, s->Step());
    if (!row) return std::optional<StoredRecord>();
    StoredRecord r;
    r.rid = s->Int(0);
    std::string_view data = s->TextView(1);
    if (!r.record.ParseFromArray(data.data(), static_cast<int>(data.size()))) return corrupt("record");
    if (s->Int(2) != 0) {
      // A long value, not kept in the row: the hash matched, the record's
      // own value decides.
      auto it = r.record.values().find(std::string(field));
      if (it == r.record.values().end() || !sameKey(it->second, value)) continue;
    }
    return std::optional<StoredRecord>(std::move(r));
  }
}

Result<int64_t> Tx::PutRecord(int64_t coll, int64_t rid, const engine::Record& record,
                              const engine::Record* old) {
  std::string data;
  record.SerializeToString(&data);
  if (data.size() > kMaxRecordBytes) {
    return InvalidArgument(absl::StrCat("record of ", data.size(), " bytes is over the limit of ", kMaxRecordBytes,
                                        " bytes"));
  }
  const bool replacing = rid != 0;
  std::optional<engine::Record> fetched;
  if (rid == 0) {
    Use s(st_->insert_record);
    s->Bind(1, coll).BindBlob(2, data);
    OSTCLI_RETURN_IF_ERROR(s->Run());
    rid = db_->LastInsertRowid();
    old = nullptr;
  } else {
    if (old == nullptr) {
      // The full-text row is removed by the texts it holds.
      OSTCLI_TRY(fetched, RecordByRid(coll, rid));
      if (fetched) old = &*fetched;
    }
    Use s(st_->update_record);
    s->Bind(1, rid).BindBlob(2, data);
    OSTCLI_RETURN_IF_ERROR(s->Run());
    if (old == nullptr) {
      Use d(st_->delete_values);
      d->Bind(1, rid);
      OSTCLI_RETURN_IF_ERROR(d->Run());
    }
  }
  // Only the key rows that change are written: a replacement that keeps
  // most values touches few index pages.
  if (old != nullptr) {
    Use d(st_->delete_value);
    for (const auto& [field, value] : old->values()) {
      if (!isKeyValue(value)) continue;
      auto now = record.values().find(field);
      if (now != record.values().end() && isKeyValue(now->second)) continue;  // replaced below
      d->Reset();
      d->Bind(1, rid).BindText(2, field);
      OSTCLI_RETURN_IF_ERROR(d->Run());
    }
  }
  // Key rows serve lookups by key and key listings, which only UNIQUE
  // fields have: other fields get none (a field made UNIQUE later gets
  // them then).
  OSTCLI_TRY(const std::set<std::string>* unique, uniqueFields(coll));
  Use s(st_->insert_value);
  for (const auto& [field, value] : record.values()) {
    if (!isKeyValue(value) || !unique->contains(field)) continue;
    if (old != nullptr) {
      auto was = old->values().find(field);
      if (was != old->values().end() && isKeyValue(was->second) && sameKey(was->second, value)) continue;
    }
    s->Reset();
    s->Bind(1, coll).BindText(2, field);
    bindKeyValue(*s, 3, value);
    s->Bind(4, rid).Bind(5, keyHash(value));
    OSTCLI_RETURN_IF_ERROR(s->Run());
  }
  OSTCLI_RETURN_IF_ERROR(indexRecord(coll, rid, record, replacing ? old : nullptr));
  if (changes_ != nullptr) changes_->rids.push_back(rid);
  return rid;
}

Status Tx::DeleteRecord(int64_t rid) {
  if (changes_ != nullptr) changes_->rids.push_back(rid);
  OSTCLI_TRY(int64_t coll, CollectionOf(rid));
  if (coll != 0) {
    OSTCLI_TRY(auto fields, textFields(coll));
    if (!fields->empty()) {
      OSTCLI_TRY(auto stored, RecordByRid(coll, rid));
      if (stored) {
        std::vector<std::string> old = textsOf(*stored, *fields);
        if (text_writes_ != nullptr) {
          text_writes_->Add(rid, {.coll = coll, .existed = true, .gone = true, .old = std::move(old)});
        } else {
          OSTCLI_RETURN_IF_ERROR(writeText(coll, rid, nullptr, &old));
        }
      }
    }
  }
  for (Stmt* st : {&st_->delete_interactions, &st_->delete_term_scores}) {
    Use d(*st);
    d->Bind(1, rid);
    OSTCLI_RETURN_IF_ERROR(d->Run());
  }
  {
    Use d(st_->delete_values);
    d->Bind(1, rid);
    OSTCLI_RETURN_IF_ERROR(d->Run());
  }
  Use s(st_->delete_record);
  s->Bind(1, rid);
  return s->Run();
}

Result<std::vector<std::pair<int64_t, engine::Value>>> Tx::ListKeys(int64_t coll, std::string_view field,
                                                                    int64_t after, int limit) {
  Use s(st_->list_keys);
  s->Bind(1, coll).BindText(2, field).Bind(3, after).Bind(4, limit);
  std::vector<std::pair<int64_t, engine::Value>> out;
  for (;;) {
    OSTCLI_TRY(bool row, s->Step());
    if (!row) break;
    if (!s->IsNull(1)) {
      out.emplace_back(s->Int(0), columnValue(*s, 1));
      continue;
    }
    // A long value: the record's own.
    engine::Record r;
    std::string_view data = s->TextView(2);
    if (!r.ParseFromArray(data.data(), static_cast<int>(data.size()))) return corrupt("record");
    auto it = r.values().find(std::string(field));
    if (it == r.values().end()) return corrupt("key row");
    out.emplace_back(s->Int(0), it->second);
  }
  return out;
}

Status Tx::InsertPipeline(int64_t coll, const pipeline::Pipeline& p) {
  const auto& id = p.pipeline().identifier();
  OSTCLI_TRY(auto existing, FindPipeline(coll, p.pipeline().type(), id.name(), id.version()));
  if (existing) {
    return AlreadyExists(absl::StrCat("pipeline ", ShortQuote(id.name()), " version ", ShortQuote(id.version()),
                                      " already exists"));
  }
  adminChanged();
  Use s(st_->insert_pipeline);
  s->Bind(1, coll).Bind(2, p.pipeline().type()).BindText(3, id.name()).BindText(4, id.version());
  s->Bind(5, p.create_time().seconds()).Bind(6, p.create_time().nanos()).BindBlob(7, p.SerializeAsString());
  return s->Run();
}

Result<std::optional<pipeline::Pipeline>> Tx::FindPipeline(int64_t coll, int type, std::string_view name,
                                                           std::string_view version) {
  Use s(st_->find_pipeline);
  s->Bind(1, coll).Bind(2, type).BindText(3, name).BindText(4, version);
  OSTCLI_TRY(bool row, s->Step());
  if (!row) return std::optional<pipeline::Pipeline>();
  pipeline::Pipeline p;
  std::string_view data = s->TextView(0);
  if (!p.ParseFromArray(data.data(), static_cast<int>(data.size()))) return corrupt("pipeline");
  return std::optional<pipeline::Pipeline>(std::move(p));
}

Result<std::shared_ptr<const pipeline::Pipeline>> Tx::SharedPipeline(int64_t coll, int type, std::string_view name,
                                                                     std::string_view version) {
  std::string key = absl::StrCat(coll, "/", type, "/", name.size(), ":");
  key.append(name).append("/").append(version);
  if (auto it = cache_->pipelines.find(key); it != cache_->pipelines.end()) return it->second;
  std::shared_ptr<const pipeline::Pipeline> found;
  std::optional<std::string> v;
  if (version.empty()) {
    OSTCLI_TRY(v, DefaultVersion(coll, type, name));
  } else {
    v = std::string(version);
  }
  if (v) {
    OSTCLI_TRY(auto p, FindPipeline(coll, type, name, *v));
    if (p) found = std::make_shared<const pipeline::Pipeline>(std::move(*p));
  }
  cache_->pipelines.emplace(key, found);
  return found;
}

Result<std::vector<pipeline::Pipeline>> Tx::ListPipelines(int64_t coll, int type, std::string_view name,
                                                          std::string_view version, int64_t offset, int limit) {
  Use s(st_->list_pipelines);
  s->Bind(1, coll).Bind(2, type).BindText(3, name).BindText(4, version).Bind(5, offset).Bind(6, limit);
  std::vector<pipeline::Pipeline> out;
  for (;;) {
    OSTCLI_TRY(bool row, s->Step());
    if (!row) break;
    pipeline::Pipeline p;
    std::string_view data = s->TextView(0);
    if (!p.ParseFromArray(data.data(), static_cast<int>(data.size()))) return corrupt("pipeline");
    out.push_back(std::move(p));
  }
  return out;
}

Result<bool> Tx::DeletePipeline(int64_t coll, int type, std::string_view name, std::string_view version) {
  adminChanged();
  Use s(st_->delete_pipeline);
  s->Bind(1, coll).Bind(2, type).BindText(3, name).BindText(4, version);
  OSTCLI_RETURN_IF_ERROR(s->Run());
  return db_->Changes() > 0;
}

Result<std::optional<std::string>> Tx::DefaultVersion(int64_t coll, int type, std::string_view name) {
  Use s(st_->get_default);
  s->Bind(1, coll).Bind(2, type).BindText(3, name);
  OSTCLI_TRY(bool row, s->Step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(s->Text(0));
}

Status Tx::SetDefaultVersion(int64_t coll, int type, std::string_view name, std::string_view version) {
  adminChanged();
  Use s(st_->set_default);
  s->Bind(1, coll).Bind(2, type).BindText(3, name).BindText(4, version);
  return s->Run();
}

Status Tx::ClearDefaultVersion(int64_t coll, int type, std::string_view name) {
  adminChanged();
  Use s(st_->clear_default);
  s->Bind(1, coll).Bind(2, type).BindText(3, name);
  return s->Run();
}

Result<std::optional<std::pair<std::string, std::string>>> Tx::CollectionDefault(int64_t coll, int type) {
  Use s(st_->get_coll_default);
  s->Bind(1, coll).Bind(2, type);
  OSTCLI_TRY(bool row, s->Step());
  if (!row) return std::optional<std::pair<std::string, std::string>>();
  return std::optional<std::pair<std::string, std::string>>(std::make_pair(s->Text(0), s->Text(1)));
}

Status Tx::SetCollectionDefault(int64_t coll, int type, std::string_view name, std::string_view version) {
  adminChanged();
  Use s(st_->set_coll_default);
  s->Bind(1, coll).Bind(2, type).BindText(3, name).BindText(4, version);
  return s->Run();
}

Status Tx::AddTextField(int64_t coll, std::string_view field) {
  // Most calls find the field searchable already: only the lookup runs.
  OSTCLI_TRY(auto known, textFields(coll));
  if (std::find(known->begin(), known->end(), field) != known->end()) return Ok();
  {
    Use s(st_->add_text_field);
    s->Bind(1, coll).BindText(2, field);
    OSTCLI_RETURN_IF_ERROR(s->Run());
  }
  if (db_->Changes() == 0) return Ok();
  adminChanged();
  if (changes_ != nullptr) changes_->colls.push_back(coll);
  return rebuildTextTable(coll);
}

std::string Tx::TextTable(int64_t coll) { return absl::StrCat("fts_", coll); }

Status Tx::rebuildTextTable(int64_t coll) {
  OSTCLI_TRY(std::vector<std::string> fields, TextFields(coll));
  const std::string table = TextTable(coll);
  // Names made of numbers only: the field names stay data.
  std::string columns;
  for (size_t i = 0; i < fields.size(); ++i) absl::StrAppend(&columns, i ? ", " : "", "f", i);
  OSTCLI_RETURN_IF_ERROR(db_->Exec(absl::StrCat("DROP TABLE IF EXISTS ", table).c_str()));
  OSTCLI_RETURN_IF_ERROR(db_->Exec(absl::StrCat("CREATE VIRTUAL TABLE ", table, " USING fts5(", columns,
                                                ", content = '', tokenize = 'unicode61 remove_diacritics 2')")
                                       .c_str()));
  Use s(st_->coll_records);
  s->Bind(1, coll);
  for (;;) {
    OSTCLI_TRY(bool row, s->Step());
    if (!row) break;
    engine::Record r;
    std::string_view data = s->TextView(1);
    if (!r.ParseFromArray(data.data(), static_cast<int>(data.size()))) return corrupt("record");
    // Written now: the table is new, and the group's rows for it go.
    const std::vector<std::string> texts = textsOf(r, fields);
    OSTCLI_RETURN_IF_ERROR(writeText(coll, s->Int(0), &texts, nullptr));
  }
  if (text_writes_ != nullptr) text_writes_->Rebuilt(coll);
  return Ok();
}

// The integers of the first column of a query's rows.
static Result<std::vector<int64_t>> integers(Db& db, const char* sql) {
  OSTCLI_TRY(Stmt list, db.Prepare(sql));
  std::vector<int64_t> out;
  for (;;) {
    OSTCLI_TRY(bool row, list.Step());
    if (!row) return out;
    out.push_back(list.Int(0));
  }
}

Status Tx::rebuildKeyRows() {
  OSTCLI_TRY(std::vector<int64_t> colls, integers(*db_, "SELECT id FROM collections ORDER BY id"));
  for (int64_t coll : colls) {
    OSTCLI_TRY(const std::set<std::string>* unique, uniqueFields(coll));
    for (const std::string& field : std::set<std::string>(*unique)) OSTCLI_RETURN_IF_ERROR(addKeyRows(coll, field));
  }
  return Ok();
}

Status Tx::rebuildTextTables() {
  OSTCLI_TRY(std::vector<int64_t> colls, integers(*db_, "SELECT DISTINCT coll FROM text_fields"));
  for (int64_t coll : colls) OSTCLI_RETURN_IF_ERROR(rebuildTextTable(coll));
  return Ok();
}

Store* Tx::store() const { return st_->store; }

Result<uint64_t> Tx::SearchGeneration() {
  OSTCLI_TRY(std::string g, Setting(kSearchGeneration));
  return g.empty() ? uint64_t{0} : std::strtoull(g.c_str(), nullptr, 10);
}

CommitObserver* Store::Observer(const std::function<std::unique_ptr<CommitObserver>()>& make) {
  if (CommitObserver* o = observer_ptr_.load(std::memory_order_acquire)) return o;
  std::lock_guard<std::mutex> lock(observer_mu_);
  if (!observer_) {
    observer_ = make();
    observer_ptr_.store(observer_.get(), std::memory_order_release);
  }
  return observer_.get();
}

Status Store::WithCommitsHeld(Tx& current, const std::function<Status(Tx&)>& fn) {
  if (path_.empty()) return fn(current);
  std::lock_guard<std::mutex> lock(mu_);
  return readOn(db_, *st_, fn);
}

Result<Stmt*> Tx::Dynamic(const std::string& sql) {
  auto it = st_->dynamic.find(sql);
  if (it != st_->dynamic.end()) return &it->second;
  // Plans vary little; a bound keeps a connection's cache small anyway.
  if (st_->dynamic.size() >= 512) st_->dynamic.clear();
  OSTCLI_TRY(Stmt stmt, db_->Prepare(sql.c_str()));
  return &st_->dynamic.emplace(sql, std::move(stmt)).first->second;
}

Result<std::optional<int64_t>> Tx::FindCollection(std::string_view project, std::string_view collection) {
  Use s(st_->find_coll_only);
  s->BindText(1, project).BindText(2, collection);
  OSTCLI_TRY(bool row, s->Step());
  if (!row) return std::optional<int64_t>();
  return std::optional<int64_t>(s->Int(0));
}

Result<std::optional<engine::Record>> Tx::RecordByRid(int64_t coll, int64_t rid) {
  Use s(st_->record_by_rid);
  s->Bind(1, rid).Bind(2, coll);
  OSTCLI_TRY(bool row, s->Step());
  if (!row) return std::optional<engine::Record>();
  engine::Record r;
  std::string_view data = s->TextView(0);
  if (!r.ParseFromArray(data.data(), static_cast<int>(data.size()))) return corrupt("record");
  return std::optional<engine::Record>(std::move(r));
}

Result<int64_t> Tx::CollectionOf(int64_t rid) {
  Use s(st_->record_coll);
  s->Bind(1, rid);
  OSTCLI_TRY(bool row, s->Step());
  return row ? s->Int(0) : int64_t{0};
}

Result<std::string> Tx::Setting(std::string_view name) {
  Use s(st_->get_setting);
  s->BindText(1, name);
  OSTCLI_TRY(bool row, s->Step());
  return row ? s->Text(0) : std::string();
}

Status Tx::SetSetting(std::string_view name, std::string_view value) {
  Use s(st_->set_setting);
  s->BindText(1, name).BindBlob(2, value);
  return s->Run();
}

Status Tx::AddInteraction(int64_t coll, std::string_view query, int64_t rid, std::string_view kind,
                          std::string_view identifier, int32_t weight, std::string_view data) {
  Use s(st_->add_interaction);
  s->Bind(1, coll).BindText(2, query).Bind(3, rid).BindText(4, kind).BindText(5, identifier);
  s->Bind(6, weight).BindText(7, data);
  return s->Run();
}

Result<std::vector<std::pair<int64_t, int64_t>>> Tx::Interactions(int64_t coll, std::string_view query) {
  Use s(st_->interactions_of);
  s->Bind(1, coll).BindText(2, query);
  std::vector<std::pair<int64_t, int64_t>> out;
  for (;;) {
    OSTCLI_TRY(bool row, s->Step());
    if (!row) break;
    out.emplace_back(s->Int(0), s->Int(1));
  }
  return out;
}

Status Tx::PutTermScore(int64_t rid, std::string_view term, int32_t count, double score, bool increment) {
  Use s(increment ? st_->add_term_score : st_->set_term_score);
  s->Bind(1, rid).BindText(2, term).Bind(3, count).BindDouble(4, score);
  return s->Run();
}

std::optional<double> NumberOf(std::string_view text) {
  if (IsFloatText(text, 64)) return std::strtod(std::string(text).c_str(), nullptr);
  if (auto t = ParseTimestampText(text)) return static_cast<double>(t->seconds) + t->nanos / 1e9;
  if (auto b = ParseBooleanText(text)) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

Status Tx::indexText(int64_t coll, int64_t rid, const engine::Record& record,
                     const std::vector<std::string>& fields, const engine::Record* old) {
  if (fields.empty()) return Ok();
  std::vector<std::string> texts = textsOf(record, fields);
  std::vector<std::string> old_texts;
  if (old != nullptr) old_texts = textsOf(*old, fields);
  if (text_writes_ != nullptr) {
    text_writes_->Add(rid, {.coll = coll, .existed = old != nullptr, .texts = std::move(texts),
                            .old = std::move(old_texts)});
    return Ok();
  }
  return writeText(coll, rid, &texts, old != nullptr ? &old_texts : nullptr);
}

// The full-text tables keep no copy of their texts (the records hold
// them): a row is removed by FTS5's delete command, given the texts it was
// made of.
Status Tx::writeText(int64_t coll, int64_t rid, const std::vector<std::string>* texts,
                     const std::vector<std::string>* old) {
  const std::string table = TextTable(coll);
  auto insert = [&](const std::vector<std::string>& values, bool remove) -> Status {
    std::string sql = absl::StrCat("INSERT INTO ", table, "(", remove ? absl::StrCat(table, ", ") : "", "rowid");
    for (size_t i = 0; i < values.size(); ++i) absl::StrAppend(&sql, ", f", i);
    absl::StrAppend(&sql, remove ? ") VALUES('delete', ?1" : ") VALUES(?1");
    for (size_t i = 0; i < values.size(); ++i) absl::StrAppend(&sql, ", ?", i + 2);
    sql += ")";
    OSTCLI_TRY(Stmt * ins, Dynamic(sql));
    ins->Reset();
    ins->Bind(1, rid);
    for (size_t i = 0; i < values.size(); ++i) ins->BindText(static_cast<int>(i + 2), values[i]);
    Status done = ins->Run();
    ins->Reset();
    return done;
  };
  if (old != nullptr) OSTCLI_RETURN_IF_ERROR(insert(*old, true));
  if (texts != nullptr) OSTCLI_RETURN_IF_ERROR(insert(*texts, false));
  return Ok();
}

Status Tx::flushText() {
  for (const auto& [rid, row] : text_writes_->group) {
    OSTCLI_RETURN_IF_ERROR(
        writeText(row.coll, rid, row.gone ? nullptr : &row.texts, row.existed ? &row.old : nullptr));
  }
  text_writes_->group.clear();
  return Ok();
}

Status Tx::indexRecord(int64_t coll, int64_t rid, const engine::Record& record, const engine::Record* old) {
  OSTCLI_TRY(auto fields, textFields(coll));
  return indexText(coll, rid, record, *fields, old);
}

Result<std::vector<std::string>> Tx::TextFields(int64_t coll) {
  OSTCLI_TRY(auto fields, textFields(coll));
  return *fields;
}

Result<std::shared_ptr<const std::vector<std::string>>> Tx::textFields(int64_t coll) {
  auto& cached = cache_->text_fields[coll];
  if (!cached) {
    Use s(st_->text_fields);
    s->Bind(1, coll);
    auto out = std::make_shared<std::vector<std::string>>();
    for (;;) {
      OSTCLI_TRY(bool row, s->Step());
      if (!row) break;
      out->push_back(s->Text(0));
    }
    cached = std::move(out);
  }
  return cached;
}

Status Tx::AddVocabulary(int64_t coll, std::string_view kind, std::string_view model, std::string_view label,
                         std::string_view entry) {
  if (vocabulary_ != nullptr) {
    ++(*vocabulary_)[{coll, std::string(kind), std::string(model), std::string(label), std::string(entry)}];
    return Ok();
  }
  Use s(st_->add_vocab);
  s->Bind(1, coll).BindText(2, kind).BindText(3, model).BindText(4, label).BindText(5, entry);
  return s->Run();
}

Status Tx::writeVocabulary(const VocabularyCounts& counts) {
  Use s(st_->add_vocab_n);
  for (const auto& [key, n] : counts) {
    const auto& [coll, kind, model, label, entry] = key;
    s->Reset();
    s->Bind(1, coll).BindText(2, kind).BindText(3, model).BindText(4, label).BindText(5, entry).Bind(6, n);
    OSTCLI_RETURN_IF_ERROR(s->Run());
  }
  return Ok();
}

namespace {

Result<std::vector<VocabularyHit>> vocabularyRows(Stmt& s) {
  std::vector<VocabularyHit> out;
  for (;;) {
    OSTCLI_TRY(bool row, s.Step());
    if (!row) break;
    out.push_back({s.Text(0), s.Text(1), s.Int(2)});
  }
  return out;
}

}  // namespace

Result<std::vector<VocabularyHit>> Tx::FindVocabulary(int64_t coll, std::string_view kind, std::string_view model,
                                                      const std::vector<std::string>& entries) {
  std::string list = "[";
  for (const std::string& e : entries) {
    if (list.size() > 1) list += ',';
    util::AppendJsonString(&list, e);
  }
  list += ']';
  Use s(st_->find_vocab);
  s->Bind(1, coll).BindText(2, kind).BindText(3, model).BindText(4, list);
  return vocabularyRows(*s);
}

Result<std::vector<VocabularyHit>> Tx::VocabularyWithPrefix(int64_t coll, std::string_view kind,
                                                            std::string_view model, std::string_view prefix,
                                                            int limit) {
  // Entries with the prefix sort from the prefix up to (not including) the
  // prefix with its last byte raised; "" when no such text exists.
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (!end.empty()) end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  Use s(st_->vocab_prefix);
  s->Bind(1, coll).BindText(2, kind).BindText(3, model).BindText(4, prefix).BindText(5, end).Bind(6, limit);
  return vocabularyRows(*s);
}

}  // namespace ostcli::server::store
