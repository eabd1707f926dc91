/*
 * Lets SQL read the values inside serialised records through an SQLite virtual table and a
 * temporary view over it. For each record the view joins, SQLite calls filter, which parses the
 * blob into the cursor and lists its values as rows; next, eof and column then walk that list. The
 * rows only point into the parsed record, so the cursor owns both and replaces them together.
 * bestIndex accepts only plans that hand the record's data to filter.
 */
#include "server/store/stored_values.h"

#include <cmath>
#include <new>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "ostrel/engine/v2/record.pb.h"
#include "server/store/store.h"

namespace ostcli::server::store {
namespace {

namespace engine = ::ostrel::engine::v2;

// stored_values(data): one row per value of the stored record data (each
// element of a list), in columns field, pos, text and num (the number the
// text stands for, NULL when none). The view field_values joins it to
// records: what searches the in-memory index leaves to SQL read, record by
// record, without a second copy of every value in the file.
constexpr const char* kDeclare = "CREATE TABLE x(field TEXT, pos INTEGER, text TEXT, num REAL, data HIDDEN)";
// Position of the hidden column in kDeclare, counted from 0 (field 0, pos 1, text 2, num 3, data
// 4). The cases in column follow the same numbering.
constexpr int kData = 4;

// Points into the cursor's record, so a row is valid only until that record is cleared or parsed
// again.
struct Row {
  const std::string* field;
  int64_t pos;
  const std::string* text;
};

// base must stay the first member: SQLite holds a pointer to it, which the callbacks cast back to
// Cursor.
struct Cursor {
  sqlite3_vtab_cursor base{};
  engine::Record record;
  std::vector<Row> rows;
  size_t at = 0;
};

int connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(db, kDeclare);
  if (rc != SQLITE_OK) return rc;
  auto* vtab = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (vtab == nullptr) return SQLITE_NOMEM;
  *vtab = {};
  *out = vtab;
  sqlite3_vtab_config(db, SQLITE_VTAB_INNOCUOUS);
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

// Only a call with its data argument can run.
int bestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  int data = -1;
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn != kData || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    // The data is not yet known in this join order, as when stored_values would run before
    // records. Refusing makes the planner try another order.
    if (!c.usable) return SQLITE_CONSTRAINT;
    data = i;
  }
  if (data < 0) return SQLITE_CONSTRAINT;
  // The value arrives as argv[0] in filter. omit stops SQLite from checking the equality again,
  // which would drop every row because column returns NULL for data.
  info->aConstraintUsage[data].argvIndex = 1;
  info->aConstraintUsage[data].omit = 1;
  info->estimatedCost = 10;
  info->estimatedRows = 10;
  return SQLITE_OK;
}

int open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = new (std::nothrow) Cursor;
  if (c == nullptr) return SQLITE_NOMEM;
  *out = &c->base;
  return SQLITE_OK;
}

int close(sqlite3_vtab_cursor* cur) {
  delete reinterpret_cast<Cursor*>(cur);
  return SQLITE_OK;
}

// Runs again on the same cursor for each new record, so the old state goes first. NULL or empty
// data gives no rows.
int filter(sqlite3_vtab_cursor* cur, int, const char*, int argc, sqlite3_value** argv) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  c->rows.clear();
  c->at = 0;
  c->record.Clear();
  if (argc < 1) return SQLITE_OK;
  const void* data = sqlite3_value_blob(argv[0]);
  const int n = sqlite3_value_bytes(argv[0]);
  if (data == nullptr || n == 0) return SQLITE_OK;
  // No exception may pass through SQLite's C code, so a failed allocation becomes a result code.
  try {
    if (!c->record.ParseFromArray(data, n)) {
      cur->pVtab->zErrMsg = sqlite3_mprintf("stored record is damaged");
      return SQLITE_CORRUPT;
    }
    // A record with sku "a" and tags ["x", "y"] gives (sku, 0, a), (tags, 0, x) and (tags, 1, y);
    // an empty list gives none.
    for (const auto& [field, value] : c->record.values()) {
      if (value.value_case() == engine::Value::kSingle) {
        c->rows.push_back({&field, 0, &value.single()});
      } else if (value.value_case() == engine::Value::kRepeated) {
        int64_t pos = 0;
        for (const std::string& v : value.repeated().values()) c->rows.push_back({&field, pos++, &v});
      }
    }
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* cur) {
  ++reinterpret_cast<Cursor*>(cur)->at;
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  return c->at >= c->rows.size();
}

int column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int i) {
  auto* c = reinterpret_cast<Cursor*>(cur);
  const Row& r = c->rows[c->at];
  switch (i) {
    case 0:
      // SQLITE_TRANSIENT makes SQLite copy the text, since the next filter call clears the record
      // it lives in.
      sqlite3_result_text(ctx, r.field->data(), static_cast<int>(r.field->size()), SQLITE_TRANSIENT);
      break;
    case 1:
      sqlite3_result_int64(ctx, r.pos);
      break;
    case 2:
      sqlite3_result_text(ctx, r.text->data(), static_cast<int>(r.text->size()), SQLITE_TRANSIENT);
      break;
    case 3:
      if (auto num = NumberOf(*r.text); num && !std::isnan(*num)) {
        sqlite3_result_double(ctx, *num);
      } else {
        sqlite3_result_null(ctx);
      }
      break;
    default:
      sqlite3_result_null(ctx);
  }
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(reinterpret_cast<Cursor*>(cur)->at);
  return SQLITE_OK;
}

sqlite3_module makeModule() {
  sqlite3_module m{};
  m.iVersion = 0;
  m.xCreate = nullptr;  // eponymous only: stored_values(data)
  m.xConnect = connect;
  m.xBestIndex = bestIndex;
  m.xDisconnect = disconnect;
  m.xDestroy = nullptr;
  m.xOpen = open;
  m.xClose = close;
  m.xFilter = filter;
  m.xNext = next;
  m.xEof = eof;
  m.xColumn = column;
  m.xRowid = rowid;
  return m;
}

// SQLite keeps this pointer after registration, so the module must outlive every connection.
const sqlite3_module kModule = makeModule();

constexpr const char* kView =
    "CREATE TEMP VIEW IF NOT EXISTS field_values(rid, coll, field, pos, text, num) AS "
    "SELECT r.rid, r.coll, v.field, v.pos, v.text, v.num FROM records r, stored_values(r.data) v";

}  // namespace

Status AddStoredValues(Db& db) {
  if (int rc = sqlite3_create_module(db.raw(), "stored_values", &kModule, nullptr); rc != SQLITE_OK) {
    return Error::New(std::string("database: stored_values: ") + sqlite3_errstr(rc));
  }
  return db.Exec(kView);
}

}  // namespace ostcli::server::store
