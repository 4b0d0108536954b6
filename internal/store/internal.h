// Package-internal parts of the store: the connection, the statement runner (`querier`), rows,
// transaction levels (`txn`) and the small helpers every record family uses. Included only by the
// files of package store.
//
// Thread-safety: `conn` is shared by the root store and its children; `lockMu` guards the
// ownership fields and `execMu` the SQLite handle and the statement cache (held for the run of one
// statement). A `querier`, `Row` and `txn` are used by one thread at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/store/store.h"

struct sqlite3_stmt;

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace tp::store {

// A BLOB argument or column value.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One argument bound to a "?" placeholder. An absent optional binds as NULL; a bool as 0 or 1.
class Arg {
 public:
  using Value = std::variant<std::monostate, int64_t, double, std::string_view, const Blob*>;
  Arg(std::nullptr_t) {}                                  // NOLINT: NULL
  Arg(bool v) : v_(int64_t{v ? 1 : 0}) {}                 // NOLINT
  Arg(double v) : v_(v) {}                                // NOLINT
  Arg(const char* v) : v_(std::string_view(v)) {}         // NOLINT
  Arg(std::string_view v) : v_(v) {}                      // NOLINT
  Arg(const std::string& v) : v_(std::string_view(v)) {}  // NOLINT
  Arg(const Blob& v) : v_(&v) {}                          // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Arg(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T>
  Arg(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Arg(*v);
  }
  const Value& value() const { return v_; }

 private:
  Value v_;
};
using Args = std::initializer_list<Arg>;

// What a write did.
struct ExecResult {
  int64_t RowsAffected = 0;
  int64_t LastInsertID = 0;
};

// One result row, copied out of the statement (it stays valid after the statement ran).
class Row {
 public:
  using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

  size_t size() const { return v_.size(); }
  bool IsNull(size_t i) const { return std::holds_alternative<std::monostate>(v_.at(i)); }
  const Value& at(size_t i) const { return v_.at(i); }

  // Reads the columns in order into the given variables (as many as given). Integers, bools and
  // doubles read NULL as 0; texts read NULL as "" and a BLOB's bytes as text; an optional reads
  // NULL as absent; a Blob reads text or BLOB bytes.
  template <class... T>
  void Scan(T&... out) const {
    size_t i = 0;
    (scanOne(i++, out), ...);
  }

  std::vector<Value> v_;

 private:
  void scanOne(size_t i, int64_t& out) const;
  void scanOne(size_t i, int& out) const;
  void scanOne(size_t i, bool& out) const;
  void scanOne(size_t i, double& out) const;
  void scanOne(size_t i, std::string& out) const;
  void scanOne(size_t i, Blob& out) const;
  void scanOne(size_t i, std::optional<int64_t>& out) const;
  void scanOne(size_t i, std::optional<std::string>& out) const;
};
using Rows = std::vector<Row>;

// The one connection and the lock that serialises its use.
struct conn : std::enable_shared_from_this<conn> {
  conn();
  ~conn();

  // Ownership of the connection: one statement, or one whole transaction, at a time.
  std::mutex lockMu;
  std::condition_variable lockCv;
  bool busy = false;        // guarded by lockMu
  std::thread::id owner;    // guarded by lockMu; the thread that took the connection
  bool quickHeld = false;   // guarded by lockMu; the holder is a short check (checkNow, Ping's)
  uint64_t checksDone = 0;  // guarded by lockMu; such checks finished so far
  Err lastCheck;            // guarded by lockMu; the outcome of the last of them

  // Takes the connection: waits until it is free, ctx (may be null) has ended, or the wait limit
  // (steady time, optional) has passed. A thread that already holds it gets errRootInTx (and an
  // assertion in debug builds).
  Err acquire(const Context* ctx, std::optional<std::chrono::steady_clock::time_point> until);
  // Runs "SELECT 1" if the connection is free. While another such check holds it, waits for at
  // most spin (it ends within microseconds unless its thread was put off the CPU) and answers with
  // that check's outcome: it ran while this call waited. nullopt when the spin ran out, and at
  // once while anything else holds the connection.
  std::optional<Err> checkNow(std::chrono::microseconds spin);
  // Runs "SELECT 1" on the connection the caller took (acquire) and gives it back: a check that
  // checkNow's callers wait for and share, as they share each other's.
  Err checkHeld();
  void release();

  // The SQLite handle and the prepared statements, keyed by their SQL text.
  struct hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex execMu;
  std::unique_ptr<SQLite::Database> db;  // guarded by execMu; null once closed
  // "SELECT 1" of the checks, run without the statement cache's lookups; finalised before db.
  struct finalizer {
    void operator()(sqlite3_stmt* st) const;
  };
  std::unique_ptr<sqlite3_stmt, finalizer> checkStmt;  // guarded by execMu
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>, hash, std::equal_to<>>
      stmts;  // guarded by execMu

  // Runs "SELECT 1" (the checks of Ping and checkNow). REQUIRES: the caller holds the connection.
  Err selectOne();
  // selectOne, then records its outcome for the waiting checks and gives the connection back.
  // REQUIRES: the caller holds the connection as a short check (quickHeld).
  Err runCheck();
  // Runs one statement (cached) or a script of statements (script, not cached, no arguments).
  // REQUIRES: the caller holds the connection (acquire, or its transaction).
  Err exec(std::string_view sql, Args args, Rows* rows, ExecResult* res, bool firstOnly, bool script);
  // Ends the engine transaction: COMMIT (rolling back when a failed commit left it open), or
  // ROLLBACK unless the engine has already ended it. REQUIRES: the caller holds the connection.
  Err finishTx(bool commit);
  // Switches SQLite's defensive mode (no writes to the schema table while it is on).
  void setDefensive(bool on);
};

// One top-level transaction.
struct txState {
  Context ctx = Context::Background();  // of the WithTx or begin that started it
  int64_t spSeq = 0;                    // savepoint counter shared by all levels, touched by the running task only
  bool finished = false;                // the engine transaction has ended
};

// The statement runner of a store: on a transaction when tx is set, else on the connection, which
// it takes for the run of each statement. Statement errors carry SQLite's message.
class querier {
 public:
  querier(conn* c, txState* tx) : c_(c), tx_(tx) {}

  Result<ExecResult> Exec(std::string_view sql, Args args = {}) const;
  Result<ExecResult> ExecContext(const Context& ctx, std::string_view sql, Args args = {}) const;
  // All rows of a query (an empty list when none).
  Result<Rows> Query(std::string_view sql, Args args = {}) const;
  Result<Rows> QueryContext(const Context& ctx, std::string_view sql, Args args = {}) const;
  // The first row of a query, or errNoRows.
  Result<Row> QueryRow(std::string_view sql, Args args = {}) const;
  Result<Row> QueryRowContext(const Context& ctx, std::string_view sql, Args args = {}) const;
  // Runs a script of several statements separated by semicolons (no arguments, not cached).
  Err ExecScript(std::string_view sql) const;

 private:
  Err run(const Context* ctx, std::string_view sql, Args args, Rows* rows, ExecResult* res, bool firstOnly,
          bool script) const;
  conn* c_;
  txState* tx_;
};

// One level of a transaction, made by Store::beginCtx. Ends exactly once, by Commit or Rollback;
// a level destroyed while still open is rolled back.
class txn {
 public:
  ~txn();
  txn(const txn&) = delete;
  txn& operator=(const txn&) = delete;

  // The store bound to this level's transaction (run statements and family methods through it).
  Store& store() { return *store_; }
  querier db() const;
  // The savepoint name of a nested level; empty at top level.
  const std::string& sp() const { return sp_; }

  // Top level: COMMIT (rolled back instead, with the context's error, when the transaction's
  // context has ended). Nested: RELEASE the savepoint. errTxDone when the level already ended.
  Err Commit();
  // Top level: ROLLBACK. Nested: ROLLBACK TO and RELEASE the savepoint. errTxDone when the level
  // already ended.
  Err Rollback();

 private:
  friend class Store;
  txn() = default;
  Err endTop(bool commit);

  std::shared_ptr<conn> c_;
  std::unique_ptr<txState> own_;  // top level only: the transaction
  std::unique_ptr<Store> child_;  // top level only: the child store bound to it
  Store* store_ = nullptr;
  txState* tx_ = nullptr;
  std::string sp_;
  bool done_ = false;
};

// ErrNotFound when the write ran without error but affected no row; else the write's error.
Err affected(const Result<ExecResult>& res);
// errNoRows becomes ErrNotFound; any other error, and no error, pass through.
Err notFound(const Err& err);
// Whether err is a UNIQUE constraint failure.
bool isUnique(const Err& err);
// A UNIQUE failure naming "email" becomes ErrEmailTaken, any other UNIQUE failure ErrUsernameTaken;
// other errors pass through.
Err uniqueErr(const Err& err);
// A nullable integer column: absent when NULL.
std::optional<int64_t> nullInt(const Row& row, size_t col);

// The compact JSON text of a map ("{}" for an empty map or one that cannot be encoded).
std::string jsonText(const boost::json::object& m);
// The map in text; text that is not a JSON object (empty, damaged, an array) gives an empty map.
boost::json::object jsonMap(std::string_view text);

}  // namespace tp::store
