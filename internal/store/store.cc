// The connection, the statement runner, settings and the shared helpers.
#include "internal/store/store.h"

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <cassert>

#include <boost/json.hpp>

#include "internal/auth/text.h"
#include "internal/json/json.h"
#include "internal/store/internal.h"

namespace tp::store {

namespace {

// Prepared statements kept at most; the SQL texts are named constants, so the cache fills up only
// when a caller builds texts on the fly, and is then emptied.
constexpr size_t kMaxCachedStatements = 256;
// How long a check that never waits keeps trying while another such check holds the connection:
// far longer than that check takes on a running thread, far shorter than a request's own cost.
constexpr std::chrono::microseconds kQuickSpin{20};

Err sqliteErr(const std::exception& e) { return tp::Error(e.what()); }

// The SQL function casefold(text): simple Unicode case folding (auth::FoldCase), for the
// comparisons that disregard case beyond ASCII; NULL stays NULL, other values are read as text.
void casefoldSQL(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  // The text has to be fetched before its length is asked for: this call may convert the value,
  // and sqlite3_value_bytes then gives the length of the converted text.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string folded = auth::FoldCase(std::string_view(text ? text : "", size_t(sqlite3_value_bytes(argv[0]))));
  // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because folded is destroyed
  // when the function returns.
  sqlite3_result_text(ctx, folded.data(), int(folded.size()), SQLITE_TRANSIENT);
}

// Binds by the type the argument holds; idx counts from 1, as SQLite does. An argument without a
// value is bound as NULL.
void bindArg(SQLite::Statement& st, int idx, const Arg& a) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          st.bind(idx);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          st.bind(idx, v);
        } else if constexpr (std::is_same_v<V, double>) {
          st.bind(idx, v);
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          st.bind(idx, std::string(v));  // copied by SQLite
        } else {
          // An empty blob still has a non-null data pointer, so it is stored as a blob of length
          // zero and not as NULL.
          st.bind(idx, static_cast<const void*>(v->bytes.data()), static_cast<int>(v->bytes.size()));
        }
      },
      a.value());
}

// Copies every column out of the statement, so the row stays valid after the reset or the eviction
// of the statement. The kind is taken from the stored value, not from the declared column type, so
// one column can give different kinds in different rows.
Row readRow(const SQLite::Statement& st) {
  Row r;
  int n = st.getColumnCount();
  r.v_.reserve(n);
  for (int i = 0; i < n; ++i) {
    SQLite::Column col = st.getColumn(i);
    switch (col.getType()) {
      case SQLITE_INTEGER:
        r.v_.emplace_back(col.getInt64());
        break;
      case SQLITE_FLOAT:
        r.v_.emplace_back(col.getDouble());
        break;
      case SQLITE_TEXT:
        r.v_.emplace_back(col.getString());
        break;
      case SQLITE_BLOB:
        r.v_.emplace_back(Blob{col.getString()});
        break;
      default:
        r.v_.emplace_back(std::monostate{});
        break;
    }
  }
  return r;
}

}  // namespace

// ---- Row ----

namespace {
// Lenient conversion: 2.9 becomes 2, the text "12abc" becomes 12, and text without a leading
// number or out of range becomes 0. NULL and blobs also give 0, so use the optional overloads
// where NULL has a meaning of its own.
int64_t asInt(const Row::Value& v) {
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<std::string>(&v)) {
    try {
      return std::stoll(*p);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}
// NULL becomes the empty text; blobs are handed over byte for byte.
std::string asText(const Row::Value& v) {
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<Blob>(&v)) return p->bytes;
  if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v)) return json::FormatFloat(*p);
  return "";
}
}  // namespace

// All scanOne overloads read through at(), so asking for more columns than the statement returned
// throws std::out_of_range instead of reading past the end.
void Row::scanOne(size_t i, int64_t& out) const { out = asInt(v_.at(i)); }
void Row::scanOne(size_t i, int& out) const { out = static_cast<int>(asInt(v_.at(i))); }
void Row::scanOne(size_t i, bool& out) const { out = asInt(v_.at(i)) != 0; }
void Row::scanOne(size_t i, double& out) const {
  const Value& v = v_.at(i);
  if (auto p = std::get_if<double>(&v)) {
    out = *p;
  } else {
    out = static_cast<double>(asInt(v));
  }
}
void Row::scanOne(size_t i, std::string& out) const { out = asText(v_.at(i)); }
void Row::scanOne(size_t i, Blob& out) const { out.bytes = asText(v_.at(i)); }
// Unlike the plain overloads, the optional ones keep NULL apart from 0 and from the empty text.
void Row::scanOne(size_t i, std::optional<int64_t>& out) const { out = nullInt(*this, i); }
void Row::scanOne(size_t i, std::optional<std::string>& out) const {
  if (IsNull(i)) {
    out.reset();
  } else {
    out = asText(v_.at(i));
  }
}

// ---- conn ----

conn::conn() = default;

// Statements go before the database, because SQLite does not close a connection that still has
// unfinalized statements.
conn::~conn() {
  std::lock_guard g(execMu);
  stmts.clear();
  checkStmt.reset();
  db.reset();
}

// Takes the connection for the calling thread. A null ctx means the wait cannot be cancelled, and
// a missing until means it has no time limit. On success the caller must give the connection back
// through release or runCheck; on an error it holds nothing.
Err conn::acquire(const Context* ctx, std::optional<std::chrono::steady_clock::time_point> until) {
  auto me = std::this_thread::get_id();
  {
    std::lock_guard lk(lockMu);
    // The flag is not recursive: a thread waiting for itself would never wake. This is why the
    // owner is recorded.
    if (busy && owner == me) {
      assert(!"store: the root store was used inside a transaction callback");
      return errRootInTx;
    }
    if (!busy) {
      busy = true;
      owner = me;
      return Err();
    }
  }
  // Looked at only after the connection was found busy; a free one is handed out above without
  // asking the context.
  if (ctx && ctx->Done()) return ctx->Error();

  // Wait; a context that ends wakes the waiter through its callback.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  uint64_t reg = 0;
  if (ctx) {
    // The weak pointer keeps a registered callback from extending the life of the connection.
    std::weak_ptr<conn> self = weak_from_this();
    reg = ctx->OnDone([self, ended] {
      ended->store(true);
      if (auto c = self.lock()) {
        // Notifying under lockMu closes a gap: without it the wake-up could fall between the
        // waiter's look at ended and the start of its sleep, and be lost.
        std::lock_guard g(c->lockMu);
        c->lockCv.notify_all();
      }
    });
  }
  bool got = false;
  {
    std::unique_lock lk(lockMu);
    auto ready = [&] { return !busy || ended->load(); };
    if (until) {
      lockCv.wait_until(lk, *until, ready);
    } else {
      lockCv.wait(lk, ready);
    }
    // busy is tested before the reason for waking, so a connection that came free at the last
    // moment is still taken, even if the context ended or the time ran out.
    if (!busy) {
      busy = true;
      owner = me;
      got = true;
    }
  }
  // Done after lockMu is released, since the callback itself takes that mutex.
  if (ctx) ctx->Unregister(reg);
  if (got) return Err();
  // Only the context's callback sets ended, so ctx is not null here. What remains is a passed
  // deadline.
  if (ended->load()) return ctx->Error();
  return errBusy;
}

// Checks the connection without sleeping on it. It runs the check itself when the connection is
// free, borrows the outcome of a check that finishes meanwhile, and gives nullopt when neither
// works out within spin, leaving the question open.
std::optional<Err> conn::checkNow(std::chrono::microseconds spin) {
  std::optional<std::chrono::steady_clock::time_point> until;
  std::optional<uint64_t> seen;
  for (;;) {
    {
      std::lock_guard lk(lockMu);
      // A changed counter proves that a check finished after this call first looked, so its
      // outcome is recent enough to share. If the counter stood at 7, the running check raises it
      // to 8 and lastCheck is returned.
      if (seen && checksDone != *seen) return lastCheck;
      if (!busy) {
        busy = quickHeld = true;
        owner = std::this_thread::get_id();
        break;
      }
      // A statement or transaction holds the connection, and that can take any length of time, so
      // spinning is not worth it.
      if (!quickHeld) return std::nullopt;
      if (!seen) seen = checksDone;
    }
    auto now = std::chrono::steady_clock::now();
    // The deadline is set on the first blocked round. With a spin of zero the call gives up right
    // there.
    if (!until) until = now + spin;
    if (now >= *until) return std::nullopt;
    std::this_thread::yield();
  }
  return runCheck();
}

// Precondition: the caller has acquired the connection. Setting quickHeld tells checkNow that
// waiting briefly will pay. The connection is given back inside runCheck, so the caller must not
// release it again.
Err conn::checkHeld() {
  {
    std::lock_guard lk(lockMu);
    quickHeld = true;
  }
  return runCheck();
}

Err conn::runCheck() {
  Err err = selectOne();
  {
    std::lock_guard lk(lockMu);
    // Counter, outcome and the freed connection change under one lock, so a spinning checkNow
    // never sees the new count with the old outcome.
    ++checksDone;
    lastCheck = err;
    busy = quickHeld = false;
    owner = std::thread::id();
  }
  // All waiters are woken, because a single wake-up could go to one whose context has just ended
  // and who leaves without taking the connection.
  lockCv.notify_all();
  return err;
}

void conn::finalizer::operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }

// Steps a statement that is kept apart from the stmts cache, so emptying that cache does not cost
// a new preparation here. It is prepared on first use.
Err conn::selectOne() {
  std::lock_guard g(execMu);
  if (!db) return errClosed;
  sqlite3* h = db->getHandle();
  if (!checkStmt) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v3(h, "SELECT 1", -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) return tp::Error(sqlite3_errmsg(h));
    checkStmt.reset(st);
  }
  int rc = sqlite3_step(checkStmt.get());
  Err err;
  if (rc != SQLITE_ROW) err = tp::Error(sqlite3_errmsg(h));
  // Also needed after a failed step: the statement must be back at its start before the next check
  // steps it.
  sqlite3_reset(checkStmt.get());
  return err;
}

void conn::release() {
  {
    std::lock_guard lk(lockMu);
    busy = quickHeld = false;
    owner = std::thread::id();
  }
  lockCv.notify_all();
}

// Runs one statement, or a whole script, on a connection the caller already holds. rows and res
// may be null when the caller has no use for them; firstOnly stops after the first row. Args are
// ignored for a script.
Err conn::exec(std::string_view sql, Args args, Rows* rows, ExecResult* res, bool firstOnly, bool script) {
  std::lock_guard g(execMu);
  if (!db) return errClosed;
  if (script) {
    char* msg = nullptr;
    // sqlite3_exec wants a terminating NUL, which a string_view does not promise.
    std::string text(sql);
    // Stops at the first failing statement. Those before it keep their effect unless a transaction
    // surrounds them.
    int rc = sqlite3_exec(db->getHandle(), text.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      Err e = tp::Error(msg ? msg : sqlite3_errstr(rc));
      sqlite3_free(msg);
      return e;
    }
    if (res) {
      res->RowsAffected = sqlite3_changes64(db->getHandle());
      res->LastInsertID = sqlite3_last_insert_rowid(db->getHandle());
    }
    return Err();
  }

  SQLite::Statement* st = nullptr;
  if (auto it = stmts.find(sql); it != stmts.end()) {
    st = it->second.get();
  } else {
    try {
      auto fresh = std::make_unique<SQLite::Statement>(*db, std::string(sql));
      // Emptying waits until the new statement has compiled, so bad SQL does not cost the cache.
      // The new one is not in the map yet and survives the clearing.
      if (stmts.size() >= kMaxCachedStatements) stmts.clear();
      st = fresh.get();
      stmts.emplace(std::string(sql), std::move(fresh));
    } catch (const std::exception& e) {
      return sqliteErr(e);
    }
  }
  int want = st->getBindParameterCount();
  // SQLite would silently treat a missing argument as NULL, so the count is compared first.
  // Nothing is bound or stepped yet, hence no reset on this way out.
  if (static_cast<size_t>(want) != args.size()) {
    return tp::Error("sql: expected " + std::to_string(want) + " arguments, got " + std::to_string(args.size()));
  }
  Err err;
  try {
    int idx = 1;
    for (const Arg& a : args) bindArg(*st, idx++, a);
    // Statements without rows need this loop too, as the first step is what executes them.
    while (st->executeStep()) {
      if (rows) rows->push_back(readRow(*st));
      if (firstOnly) break;
    }
    if (res) {
      // SQLite keeps this number from the last INSERT, UPDATE or DELETE, so it says nothing useful
      // after a SELECT.
      res->RowsAffected = sqlite3_changes64(db->getHandle());
      res->LastInsertID = sqlite3_last_insert_rowid(db->getHandle());
    }
  } catch (const std::exception& e) {
    err = sqliteErr(e);
  }
  // A statement left unreset would keep its read transaction open.
  st->tryReset();
  // Clearing drops the copied arguments, which would otherwise stay in the cached statement until
  // its next use. An error here is ignored because the outcome of the statement is already
  // settled.
  try {
    st->clearBindings();
  } catch (const std::exception&) {
  }
  return err;
}

// Ends the open transaction. After a failed COMMIT the caller gets the COMMIT error, whether or
// not the ROLLBACK behind it worked.
Err conn::finishTx(bool commit) {
  std::lock_guard g(execMu);
  if (!db) return errClosed;
  sqlite3* h = db->getHandle();
  auto run = [&](const char* sql) -> Err {
    char* msg = nullptr;
    int rc = sqlite3_exec(h, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return Err();
    Err e = tp::Error(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return e;
  };
  if (commit) {
    Err e = run("COMMIT");
    // A failed COMMIT (a deferred constraint, a busy file) can leave the transaction open; never
    // hand the connection on inside it.
    if (e && !sqlite3_get_autocommit(h)) run("ROLLBACK");
    return e;
  }
  if (sqlite3_get_autocommit(h)) return Err();  // the engine already ended it
  return run("ROLLBACK");
}

void conn::setDefensive(bool on) {
  std::lock_guard g(execMu);
  if (db) sqlite3_db_config(db->getHandle(), SQLITE_DBCONFIG_DEFENSIVE, on ? 1 : 0, nullptr);
}

// ---- querier ----

Err querier::run(const Context* ctx, std::string_view sql, Args args, Rows* rows, ExecResult* res, bool firstOnly,
                 bool script) const {
  // The transaction already holds the connection, so acquire must not be called here: it would
  // find this thread as owner and refuse. The transaction's own context is asked before that of
  // the single call.
  if (tx_) {
    if (tx_->finished) return errTxDone;
    if (tx_->ctx.Done()) return tx_->ctx.Error();
    if (ctx && ctx->Done()) return ctx->Error();
    return c_->exec(sql, args, rows, res, firstOnly, script);
  }
  TP_RETURN_IF_ERROR(c_->acquire(ctx, std::nullopt));
  // Gives the connection back on every way out, an exception included.
  struct releaser {
    conn* c;
    ~releaser() { c->release(); }
  } rel{c_};
  return c_->exec(sql, args, rows, res, firstOnly, script);
}

Result<ExecResult> querier::Exec(std::string_view sql, Args args) const {
  ExecResult res;
  TP_RETURN_IF_ERROR(run(nullptr, sql, args, nullptr, &res, false, false));
  return res;
}

// The context can end the wait for the connection, but a statement that has started runs to its
// end.
Result<ExecResult> querier::ExecContext(const Context& ctx, std::string_view sql, Args args) const {
  ExecResult res;
  TP_RETURN_IF_ERROR(run(&ctx, sql, args, nullptr, &res, false, false));
  return res;
}

// All rows are in memory before the connection is released, so no cursor stays open behind the
// result. Large results cost memory accordingly.
Result<Rows> querier::Query(std::string_view sql, Args args) const {
  Rows rows;
  TP_RETURN_IF_ERROR(run(nullptr, sql, args, &rows, nullptr, false, false));
  return rows;
}

Result<Rows> querier::QueryContext(const Context& ctx, std::string_view sql, Args args) const {
  Rows rows;
  TP_RETURN_IF_ERROR(run(&ctx, sql, args, &rows, nullptr, false, false));
  return rows;
}

// Reads at most one row and drops further ones without an error. No row is reported as errNoRows,
// which notFound turns into ErrNotFound.
Result<Row> querier::QueryRow(std::string_view sql, Args args) const {
  Rows rows;
  TP_RETURN_IF_ERROR(run(nullptr, sql, args, &rows, nullptr, true, false));
  if (rows.empty()) return errNoRows;
  return std::move(rows.front());
}

Result<Row> querier::QueryRowContext(const Context& ctx, std::string_view sql, Args args) const {
  Rows rows;
  TP_RETURN_IF_ERROR(run(&ctx, sql, args, &rows, nullptr, true, false));
  if (rows.empty()) return errNoRows;
  return std::move(rows.front());
}

Err querier::ExecScript(std::string_view sql) const { return run(nullptr, sql, {}, nullptr, nullptr, false, true); }

// ---- Store ----

// Indexes made at every start of a current database, after the migrations.
constexpr const char* kStartupIndexes =
    "CREATE INDEX IF NOT EXISTS package_items_package ON package_items (package_id)";

Store::Store(std::shared_ptr<conn> c, Clock clock, txState* tx) : c_(std::move(c)), clock_(std::move(clock)), tx_(tx) {}

// A transaction's store shares the connection with the root store, so only the root may close it.
Store::~Store() {
  if (!tx_) Close();
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) { return open(path, SchemaVersion()); }

// Opens the file, registers casefold, switches foreign keys on, migrates to target and adds the
// startup indexes. Once the database is open, each step runs only if the ones before it succeeded;
// a failure closes the connection and returns no store.
Result<std::unique_ptr<Store>> Store::open(const std::string& path, int target) {
  auto c = std::make_shared<conn>();
  try {
    // The engine's own lock per connection is left out: the connection is only ever used under
    // execMu, which serialises it already.
    c->db =
        std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
                                           /*busyTimeoutMs=*/5000);
  } catch (const std::exception& e) {
    return Wrap(sqliteErr(e), "migrate");
  }
  // Registered before the migrations so that their SQL can call it. The flags declare that equal
  // input gives equal output and that the function has no side effects, which lets SQLite accept
  // it in indexes and other schema objects.
  if (sqlite3_create_function_v2(c->db->getHandle(), "casefold", 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, &casefoldSQL, nullptr,
                                 nullptr, nullptr) != SQLITE_OK) {
    return Wrap(tp::Error(sqlite3_errmsg(c->db->getHandle())), "migrate");
  }
  std::unique_ptr<Store> s(new Store(c, Clock(), nullptr));
  // Schema edits through the schema table are refused except while migration 7 runs.
  c->setDefensive(true);
  // SQLite keeps this setting per connection, not in the file, and ignores it inside a
  // transaction, so it is set on each opening before any migration starts.
  Err err = s->db().ExecScript("PRAGMA foreign_keys = ON");
  if (!err) err = s->migrate(target);
  // Reading one package's items (every package view, every cascading package delete) needs an
  // index of its own; it lives beside the numbered migrations, so schema_version stays as it is.
  if (!err && target == SchemaVersion()) err = s->db().ExecScript(kStartupIndexes);
  // Switched on again even when the migration failed, so the mode does not depend on how a
  // migration ended.
  c->setDefensive(true);
  if (err) {
    s->Close();
    return Wrap(err, "migrate");
  }
  return s;
}

// Waits without limit until the running statement or transaction gives the connection back. Later
// statements get errClosed, and a second Close finds nothing left to free and succeeds.
Err Store::Close() {
  if (tx_) return tp::Error("store: Close called on a transaction's store");
  TP_RETURN_IF_ERROR(c_->acquire(nullptr, std::nullopt));
  {
    std::lock_guard g(c_->execMu);
    c_->stmts.clear();
    c_->checkStmt.reset();
    c_->db.reset();
  }
  c_->release();
  return Err();
}

void Store::SetClock(Clock c) { clock_ = std::move(c); }

// The querier holds plain pointers, so it must not outlive this store or its transaction.
querier Store::db() const { return querier(c_.get(), tx_); }

// An empty clock falls back to the system clock; tests or callers can fix the time through
// SetClock.
Time Store::now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }

int64_t Store::unix() const { return Unix(now()); }

// The limit covers the wait for the connection, not the check itself. Inside a transaction there
// is no wait, so the limit plays no part there.
Err Store::Ping(const Context& ctx, std::chrono::milliseconds limit) {
  if (tx_) return db().ExecContext(ctx, "SELECT 1").error();
  TP_RETURN_IF_ERROR(c_->acquire(&ctx, std::chrono::steady_clock::now() + limit));
  // Quick checks on the network threads share this one's outcome instead of giving up on the
  // connection: under load each of them would otherwise move its request to a worker, whose
  // check kept the connection from the next ones in turn.
  return c_->checkHeld();
}

// nullopt means undecided, not failed: the caller has to use Ping for an answer. A transaction's
// store gives it at once, since its own transaction holds the connection.
std::optional<Err> Store::PingNow() {
  if (tx_) return std::nullopt;
  return c_->checkNow(kQuickSpin);
}

namespace {
constexpr std::string_view kGetSetting = "SELECT value FROM settings WHERE key = ?";
constexpr std::string_view kSetSetting =
    "INSERT INTO settings (key, value) VALUES (?, ?) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
}  // namespace

// An unknown key gives the empty text and no error, so it looks the same as a key stored with an
// empty value.
Result<std::string> Store::Setting(std::string_view key) {
  auto row = db().QueryRow(kGetSetting, {key});
  if (!row.ok()) {
    if (Is(row.error(), errNoRows)) return std::string();
    return row.error();
  }
  std::string v;
  row->Scan(v);
  return v;
}

Err Store::SetSetting(std::string_view key, std::string_view value) {
  return db().Exec(kSetSetting, {key, value}).error();
}

// ---- helpers ----

Err affected(const Result<ExecResult>& res) {
  if (!res.ok()) return res.error();
  // SQLite counts matched rows, even if the new values equal the old ones. A statement with an
  // extra "<> ?" condition would report ErrNotFound here for an unchanged value.
  if (res->RowsAffected == 0) return ErrNotFound;
  return Err();
}

Err notFound(const Err& err) {
  if (Is(err, errNoRows)) return ErrNotFound;
  return err;
}

// Goes by the message because sqliteErr keeps only the text of the exception. An Err without an
// error gives false.
bool isUnique(const Err& err) { return err && err.Text().find("UNIQUE constraint failed") != std::string::npos; }

// SQLite names the column in the message: "UNIQUE constraint failed: users.email" gives
// ErrEmailTaken. Any other unique violation becomes ErrUsernameTaken, so this suits only writes to
// the accounts.
Err uniqueErr(const Err& err) {
  if (!isUnique(err)) return err;
  if (err.Text().find("email") != std::string::npos) return ErrEmailTaken;
  return ErrUsernameTaken;
}

std::optional<int64_t> nullInt(const Row& row, size_t col) {
  if (row.IsNull(col)) return std::nullopt;
  return asInt(row.at(col));
}

// Falls back to an empty object, so the result is valid JSON even when the map cannot be written.
std::string jsonText(const boost::json::object& m) {
  auto text = json::Marshal(m);
  if (!text.ok()) return "{}";
  return std::move(*text);
}

// Broken text and JSON that is not an object, such as "[1]", both give an empty object; a caller
// cannot tell them from a stored "{}".
boost::json::object jsonMap(std::string_view text) {
  auto v = json::ParseStrict(text);
  if (!v.ok() || !v->is_object()) return {};
  return std::move(v->as_object());
}

}  // namespace tp::store
