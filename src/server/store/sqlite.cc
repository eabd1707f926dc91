#include "server/store/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <sqlite3.h>

#include "absl/strings/str_cat.h"

namespace ostcli::server::store {
namespace {

Error dbError(sqlite3* db, std::string_view what) {
  return Error::New(absl::StrCat(std::string(what), ": ", db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

Result<Db> Db::Open(const std::string& path) {
  if (!path.empty()) {
    // Create the file ourselves so that its mode is never wider than 0600,
    // whatever the umask.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Error::New(absl::StrCat("open ", path, ": ", std::strerror(errno)));
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return dbError(raw, absl::StrCat("open database ", path));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  if (!path.empty()) {
    OSTCLI_RETURN_IF_ERROR(db.QuickCheck(path));
    OSTCLI_RETURN_IF_ERROR(db.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
  }
  OSTCLI_RETURN_IF_ERROR(db.Exec("PRAGMA foreign_keys=ON;"));
  return db;
}

Status Db::QuickCheck(const std::string& path) {
  auto damaged = [&](const std::string& why) {
    return Error::New(absl::StrCat("database ", path, " is damaged (", why, "): restore it from a copy"));
  };
  // A file that is no database at all fails here, at its first read.
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA quick_check(5)", -1, &s, nullptr) != SQLITE_OK) {
    return damaged(sqlite3_errmsg(db_));
  }
  Stmt check(db_, s);
  std::string problems;
  for (;;) {
    auto row = check.Step();
    if (!row.ok()) return damaged(sqlite3_errmsg(db_));
    if (!*row) break;
    std::string_view line = check.TextView(0);
    if (line == "ok") continue;
    absl::StrAppend(&problems, problems.empty() ? "" : "; ");
    for (char c : line) problems += c == '\n' ? ' ' : c;
  }
  if (!problems.empty()) return damaged(problems);
  return Ok();
}

Result<Db> Db::OpenReadOnly(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return dbError(raw, absl::StrCat("open database ", path));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}
Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

Status Db::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error err = Error::New(absl::StrCat("database: ", msg ? msg : sqlite3_errmsg(db_)));
    sqlite3_free(msg);
    return err;
  }
  return Ok();
}

Result<Stmt> Db::Prepare(const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    return dbError(db_, "prepare");
  }
  return Stmt(db_, s);
}

int64_t Db::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
bool Db::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
int Db::Changes() const { return sqlite3_changes(db_); }

Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), s_(std::exchange(other.s_, nullptr)) {}
Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (s_) sqlite3_finalize(s_);
    db_ = std::exchange(other.db_, nullptr);
    s_ = std::exchange(other.s_, nullptr);
  }
  return *this;
}
Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

Stmt& Stmt::Bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}
Stmt& Stmt::BindText(int i, std::string_view v) {
  sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}
Stmt& Stmt::BindBlob(int i, std::string_view v) {
  sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT);
  return *this;
}
Stmt& Stmt::BindDouble(int i, double v) {
  sqlite3_bind_double(s_, i, v);
  return *this;
}
Stmt& Stmt::BindNull(int i) {
  sqlite3_bind_null(s_, i);
  return *this;
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return dbError(db_, "database");
}

Status Stmt::Run() {
  for (;;) {
    OSTCLI_TRY(bool row, Step());
    if (!row) return Ok();
  }
}

void Stmt::Reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(s_, col); }
std::string Stmt::Text(int col) const { return std::string(TextView(col)); }
std::string_view Stmt::TextView(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}
bool Stmt::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
bool Stmt::IsBlob(int col) const { return sqlite3_column_type(s_, col) == SQLITE_BLOB; }

}  // namespace ostcli::server::store
