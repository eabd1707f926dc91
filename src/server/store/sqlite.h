#pragma once
// A thin wrapper of one SQLite connection: open, execute, prepared
// statements with bound parameters, transactions.
//
// Text from outside (field names, values, filters) only ever reaches SQLite
// as a bound parameter: every statement text in the server is a constant
// written in the code.
//
// Thread rule: a Db and its statements belong to one thread at a time; the
// record store serialises access with its own mutex.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ostcli::server::store {

class Stmt;

// What ends the work of the current thread's call early (its deadline, its
// cancellation): SQLite asks it every few thousand steps of a statement,
// and long loops of the engine ask through CheckStop.
class StopCheck {
 public:
  virtual ~StopCheck() = default;
  // True once the call's work must end; Reason then says why.
  virtual bool Stopped() = 0;
  virtual Error Reason() = 0;
};

// Makes check the current thread's stop check while in scope.
class ScopedStopCheck {
 public:
  explicit ScopedStopCheck(StopCheck* check);
  ~ScopedStopCheck();
  ScopedStopCheck(const ScopedStopCheck&) = delete;
  ScopedStopCheck& operator=(const ScopedStopCheck&) = delete;

 private:
  StopCheck* prev_;
};

// Ok, or why the current thread's call must stop.
Status CheckStop();

// Fault injection for tests of the server's recovery: the `after`-th
// SQLite allocation from now and the `count` that follow it fail, as they
// would when memory runs out. Takes effect only when called before the
// first database is opened (SQLite's allocator is set then).
Status InjectAllocationFailures(int64_t after, int64_t count);
// Starts counting the allocations of InjectAllocationFailures from now.
void ArmAllocationFailures();
// Fault injection for the same tests: the n-th CheckStop from now throws
// std::bad_alloc, as an allocation of the engine's own would when memory
// runs out in the middle of a search.
void InjectThrowAtStopCheck(int64_t n);
// Fault injection for tests of deadlines and shutdown: from now on, a
// search's first CheckStop waits until the call is stopped, as an endless
// search would, and then fails with the reason.
void HoldSearchesUntilStopped();

class Db {
 public:
  // Opens path ("" for a private in-memory database). A file database is
  // created with mode 0600 and runs in WAL mode with synchronous=NORMAL:
  // a crash of the process (even SIGKILL) never loses a committed
  // transaction nor leaves a half-written one.
  static Result<Db> Open(const std::string& path);

  // A read-only connection to the database file at path, for searches:
  // in WAL mode it reads a consistent snapshot while another connection
  // writes.
  static Result<Db> OpenReadOnly(const std::string& path);

  // A second read-write connection to a database Open already opened (and
  // checked): for the checkpoints of its write-ahead log.
  static Result<Db> OpenSecond(const std::string& path);

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // SQLite's quick_check of the whole file (page structure, records,
  // free list; a pass over every page). A damaged database, or a file that
  // is no database, is an error naming `path`. Open runs it on every file.
  Status QuickCheck(const std::string& path);

  // Runs one or more constant statements with no parameters.
  Status Exec(const char* sql);
  // A prepared statement of constant text.
  Result<Stmt> Prepare(const char* sql);
  int64_t LastInsertRowid() const;
  // False once SQLite ended the transaction on its own (some I/O errors
  // roll it back whole).
  bool InTransaction() const;
  // Leaves the connection as a new one: statements still under way are
  // reset and an open transaction is rolled back. An error when it could
  // not be done (the connection is then unfit for use).
  Status Clean();
  int Changes() const;

  sqlite3* raw() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  // A connection to the existing database file at path, opened with flags.
  static Result<Db> openExisting(const std::string& path, int flags);
  sqlite3* db_ = nullptr;
};

class Stmt {
 public:
  Stmt() = default;  // empty until assigned a prepared statement
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1, as in SQLite. A parameter that could
  // not be bound (no memory for its copy) makes the next Step fail rather
  // than run with the parameter left NULL.
  Stmt& Bind(int i, int64_t v);
  Stmt& BindText(int i, std::string_view v);
  Stmt& BindBlob(int i, std::string_view v);
  Stmt& BindNull(int i);
  Stmt& BindDouble(int i, double v);

  // One step: true when a row is ready, false when done.
  Result<bool> Step();
  // Steps to the end (for statements without result rows).
  Status Run();
  // Clears bindings and rewinds for the next use.
  void Reset();

  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  std::string_view TextView(int col) const;
  bool IsNull(int col) const;
  bool IsBlob(int col) const;

 private:
  friend class Db;
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt& bound(int rc);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  int bind_error_ = 0;  // SQLite's code of the first failed bind since Reset
};

}  // namespace ostcli::server::store
