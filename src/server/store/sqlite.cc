/*
 * Wraps SQLite connections and prepared statements in move-only owners and turns result codes into
 * Status and Result values. A caller opens a Db, prepares a Stmt, binds its parameters, steps
 * through the rows and resets it for the next use. Long statements can be stopped: the progress
 * handler asks the stop check installed on the current thread, and Step reports that check's
 * reason instead of a database error. The remaining switches inject failures or hold searches;
 * allocation failures must be set up before SQLite initialises and armed afterwards.
 */
#include "server/store/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "absl/strings/str_cat.h"

namespace ostcli::server::store {
namespace {

// The message belongs to the latest call on the connection, so build the error before calling
// SQLite again. The handle is null when opening could not even allocate it.
Error dbError(sqlite3* db, std::string_view what) {
  return Error::New(absl::StrCat(std::string(what), ": ", db ? sqlite3_errmsg(db) : "out of memory"));
}

// Borrowed, not owned. SQLite calls the progress handler on the thread that runs the statement, so
// each thread is stopped by its own check, whichever connection it uses.
thread_local StopCheck* t_stop = nullptr;

// SQLite's progress handler: a non-zero answer interrupts the statement.
int progress(void*) { return t_stop != nullptr && t_stop->Stopped() ? 1 : 0; }
// Virtual machine steps between two questions: about a tenth of a
// millisecond of work.
constexpr int kProgressSteps = 10000;

void watch(sqlite3* db) { sqlite3_progress_handler(db, kProgressSteps, progress, nullptr); }

// The allocator of InjectAllocationFailures.
sqlite3_mem_methods g_default_mem;
std::atomic<int64_t> g_fail_after{-1};  // -1: not armed
int64_t g_fail_start = 0, g_fail_count = 0;
std::atomic<int64_t> g_allocations{0};
// The stop check of InjectThrowAtStopCheck.
std::atomic<int64_t> g_throw_at{0}, g_stop_checks{0};
std::atomic<bool> g_hold{false};  // HoldSearchesUntilStopped

// With a start of 100 and a count of 3, allocations 0 to 99 succeed, 100 to 102 fail and later
// ones succeed again. Both malloc and realloc advance the counter.
bool failNow() {
  if (g_fail_after.load(std::memory_order_relaxed) < 0) return false;
  int64_t n = g_allocations.fetch_add(1, std::memory_order_relaxed);
  return n >= g_fail_start && n < g_fail_start + g_fail_count;
}
void* failingMalloc(int n) { return failNow() ? nullptr : g_default_mem.xMalloc(n); }
void* failingRealloc(void* p, int n) { return failNow() ? nullptr : g_default_mem.xRealloc(p, n); }

}  // namespace

// Scopes nest: the inner check replaces the outer one, and the destructor brings the outer one
// back. Destroy it on the thread that made it, since the pointer is per thread.
ScopedStopCheck::ScopedStopCheck(StopCheck* check) : prev_(t_stop) { t_stop = check; }
ScopedStopCheck::~ScopedStopCheck() { t_stop = prev_; }

Status CheckStop() {
  // fetch_add returns the count before this call, hence the + 1: with n = 3 the third call throws,
  // and those before and after it do not. Zero switches this off.
  if (g_throw_at.load(std::memory_order_relaxed) > 0 &&
      g_stop_checks.fetch_add(1, std::memory_order_relaxed) + 1 == g_throw_at.load(std::memory_order_relaxed)) {
    throw std::bad_alloc();
  }
  // Threads without a stop check pass straight through, as nothing could ever end their wait.
  if (t_stop != nullptr && g_hold.load(std::memory_order_relaxed)) {
    while (!t_stop->Stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (t_stop != nullptr && t_stop->Stopped()) return t_stop->Reason();
  return Ok();
}

void HoldSearchesUntilStopped() { g_hold.store(true); }

void InjectThrowAtStopCheck(int64_t n) {
  g_stop_checks.store(0, std::memory_order_relaxed);
  g_throw_at.store(n, std::memory_order_relaxed);
}

// Only installs the allocator; nothing fails until ArmAllocationFailures. SQLite accepts a new
// allocator only before it initialises, so this has to precede the first opening of a database.
Status InjectAllocationFailures(int64_t after, int64_t count) {
  if (after < 0 || count < 1) return Error::New("allocation failures: want AFTER >= 0 and COUNT >= 1");
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_default_mem) != SQLITE_OK) {
    return Error::New("allocation failures: SQLite is already initialised");
  }
  // Starts from the default table, so freeing and size queries still go to the allocator that made
  // the blocks.
  sqlite3_mem_methods mem = g_default_mem;
  mem.xMalloc = failingMalloc;
  mem.xRealloc = failingRealloc;
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &mem) != SQLITE_OK) {
    return Error::New("allocation failures: SQLite is already initialised");
  }
  g_fail_start = after;
  g_fail_count = count;
  return Ok();
}

void ArmAllocationFailures() {
  // A count of zero means that no failures were configured.
  if (g_fail_count == 0) return;
  g_allocations.store(0, std::memory_order_relaxed);
  g_fail_after.store(g_fail_start, std::memory_order_relaxed);
}

// An empty path opens a private database in memory; any other path opens or creates a file.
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
  // NOMUTEX leaves out SQLite's lock on the connection: two threads must not use one Db at the
  // same time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // A database in memory is a file of SQLite's memdb file system, not a
  // ":memory:" database: those keep every page in the page cache, and each
  // commit that split a page of an index walks that whole cache (see the
  // writer's cache in store.cc), so commits grew slower with every record.
  // A memdb file keeps its pages in one buffer, and the cache holds only
  // what the connection uses. The name is the connection's own.
  static std::atomic<uint64_t> memory_files{0};
  std::string name = path;
  if (path.empty()) {
    // Connections of one process that open the same memdb name with a leading slash share its
    // data; the counter keeps them apart. SQLITE_OPEN_URI is needed for the `?vfs=` part to be
    // understood.
    name = absl::StrCat("file:/ostrel-memory-", ::getpid(), "-", memory_files.fetch_add(1), "?vfs=memdb");
    flags |= SQLITE_OPEN_URI;
  }
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  // Takes ownership before rc is looked at, because a failed open usually still leaves a handle to
  // close. The error text is built before db closes it.
  Db db(raw);
  if (rc != SQLITE_OK) return dbError(raw, absl::StrCat("open database ", path));
  if (path.empty()) {
    // memdb files stop at 1 GiB unless told otherwise.
    sqlite3_int64 limit = sqlite3_int64{1} << 40;
    if (int fc = sqlite3_file_control(raw, "main", SQLITE_FCNTL_SIZE_LIMIT, &limit); fc != SQLITE_OK) {
      return dbError(raw, "open database in memory");
    }
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  watch(raw);
  if (!path.empty()) {
    // Checked before the switch to WAL, which may write to the file.
    OSTCLI_RETURN_IF_ERROR(db.QuickCheck(path));
    OSTCLI_RETURN_IF_ERROR(db.Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
  }
  OSTCLI_RETURN_IF_ERROR(db.Exec("PRAGMA foreign_keys=ON;"));
  return db;
}

// Reports at most five problems, joined by "; " on one line. A sound database answers with the
// single row "ok".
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

Result<Db> Db::openExisting(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return dbError(raw, absl::StrCat("open database ", path));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  watch(raw);
  return db;
}

Result<Db> Db::OpenReadOnly(const std::string& path) { return openExisting(path, SQLITE_OPEN_READONLY); }

Result<Db> Db::OpenSecond(const std::string& path) { return openExisting(path, SQLITE_OPEN_READWRITE); }

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}
Db::~Db() {
  // close_v2 puts off the real close until the last statement is finalized, so a Stmt may outlive
  // its Db.
  if (db_) sqlite3_close_v2(db_);
}

Status Db::Exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The text is copied into the error before msg, which SQLite allocated, is freed.
    Error err = Error::New(absl::StrCat("database: ", msg ? msg : sqlite3_errmsg(db_)));
    sqlite3_free(msg);
    return err;
  }
  return Ok();
}

Result<Stmt> Db::Prepare(const char* sql) {
  sqlite3_stmt* s = nullptr;
  // PERSISTENT tells SQLite that the statement will be kept and reused. Only the first statement
  // in sql is compiled.
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    return dbError(db_, "prepare");
  }
  return Stmt(db_, s);
}

int64_t Db::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
bool Db::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }
int Db::Changes() const { return sqlite3_changes(db_); }

// Makes the connection usable again after work was broken off. Running statements are reset first,
// so that none holds a read open once the transaction is gone.
Status Db::Clean() {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s != nullptr; s = sqlite3_next_stmt(db_, s)) {
    if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
  }
  // A rollback can itself fail for want of memory: it is tried again
  // before the connection is given up.
  for (int attempt = 0; attempt < 3 && InTransaction(); ++attempt) {
    (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (InTransaction()) return dbError(db_, "database: could not roll back");
  return Ok();
}

Stmt::Stmt(Stmt&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      s_(std::exchange(other.s_, nullptr)),
      bind_error_(std::exchange(other.bind_error_, 0)) {}
Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (s_) sqlite3_finalize(s_);
    db_ = std::exchange(other.db_, nullptr);
    s_ = std::exchange(other.s_, nullptr);
    bind_error_ = std::exchange(other.bind_error_, 0);
  }
  return *this;
}
Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

Stmt& Stmt::bound(int rc) {
  // Keeps the first failure so that Bind calls can be chained unchecked; Step then refuses to run
  // the statement.
  if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
  return *this;
}
Stmt& Stmt::Bind(int i, int64_t v) { return bound(sqlite3_bind_int64(s_, i, v)); }
Stmt& Stmt::BindText(int i, std::string_view v) {
  // TRANSIENT makes SQLite copy the bytes, so v need not outlive the call. Parameters count from
  // 1.
  return bound(sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Stmt& Stmt::BindBlob(int i, std::string_view v) {
  return bound(sqlite3_bind_blob64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT));
}
Stmt& Stmt::BindDouble(int i, double v) { return bound(sqlite3_bind_double(s_, i, v)); }
Stmt& Stmt::BindNull(int i) { return bound(sqlite3_bind_null(s_, i)); }

Result<bool> Stmt::Step() {
  if (bind_error_ != 0) {
    return Error::New(absl::StrCat("database: could not bind a parameter: ", sqlite3_errstr(bind_error_)));
  }
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // An interrupt counts as a stop only if this thread's check says so; otherwise it is reported as
  // a database error.
  if (rc == SQLITE_INTERRUPT && t_stop != nullptr && t_stop->Stopped()) return t_stop->Reason();
  return dbError(db_, "database");
}

// Discards the rows and leaves the statement un-reset: call Reset before binding again.
Status Stmt::Run() {
  for (;;) {
    OSTCLI_TRY(bool row, Step());
    if (!row) return Ok();
  }
}

void Stmt::Reset() {
  bind_error_ = 0;
  // The result is ignored because it only repeats the failure of the last step. Bindings survive a
  // reset, so they are cleared separately; parameters not bound again read as NULL.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(s_, col); }
std::string Stmt::Text(int col) const { return std::string(TextView(col)); }
// The view points into SQLite's memory and ends with the next Step, Reset or destruction; Text
// makes a copy. NULL and an empty value both give an empty view, which IsNull tells apart. Columns
// count from 0.
std::string_view Stmt::TextView(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}
bool Stmt::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
bool Stmt::IsBlob(int col) const { return sqlite3_column_type(s_, col) == SQLITE_BLOB; }

}  // namespace ostcli::server::store
