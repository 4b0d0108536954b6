// Package store: the only code that speaks SQL. `Store` wraps the one SQLite database file of the
// process ("publish.db" in the data folder), opened once at start-up and shared by every request
// and background loop until shutdown.
//
// The frame (this file, store.cc, tx.cc, migrate.cc): opening and migrating the database, the one
// connection, transactions with nested savepoints (`WithTx`), the key/value settings, the fixed
// errors. Record families add their methods to `Store` below, one source file per family; every
// method runs its statements through `db()` and so behaves the same inside and outside `WithTx`.
//
// Thread-safety: the root `Store` is safe for concurrent use from any thread. There is exactly one
// connection: statements run one after another, a transaction holds the connection from its begin
// to its commit or rollback, and other callers wait for it (a statement without context waits
// without limit; a transaction begun with a context gives up when the context ends). A child store
// (the one handed to a `WithTx` callback) belongs to that transaction and lives only during the
// callback. REQUIRES: inside a callback every statement goes through the child store; using the
// root store there would wait for ever, so it fails loudly instead (assertion in debug builds, an
// error otherwise).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/apierr/apierr.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/errors.h"

namespace tp::store {

// The fixed errors of the store: coded errors made once and recognised by identity anywhere in an
// error chain (`tp::Is(err, store::ErrNotFound)`), never by their code. A fresh error with the same
// code is a different error.
inline const Err ErrNotFound = apierr::New("common.notFound", "not found");
inline const Err ErrGroupNameTaken =
    apierr::New("group.nameTaken", "a group with this name already exists");
inline const Err ErrAlreadyMember =
    apierr::New("group.alreadyMember", "the user is already a member of this group");
inline const Err ErrItemExists =
    apierr::New("package.itemExists", "this object is already part of the package");
inline const Err ErrRemoteNameTaken =
    apierr::New("remote.nameTaken", "a connection with this name already exists");
inline const Err ErrLastAdmin =
    apierr::New("user.lastAdmin", "at least one local administrator must remain");
inline const Err ErrUsernameTaken = apierr::New("user.usernameTaken", "username already exists");
inline const Err ErrEmailTaken =
    apierr::New("user.emailTaken", "e-mail address is already used by another account");
inline const Err ErrWorkspaceNameTaken =
    apierr::New("workspace.nameTaken", "a workspace with this name already exists");

// The number of migrations this program knows: the schema version of a current database.
constexpr int SchemaVersion() { return 18; }

class querier;
class txn;
struct conn;
struct txState;

class Store {
 public:
  // Opens (creating when missing) and migrates the database file at path. Errors: "migrate: ..."
  // around any failure to open or migrate the file, among them "database schema N is newer than
  // this program (18) – use a newer version"; the file is closed again on failure.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Waits for the running statement or transaction, then closes the database. Every later use of
  // the store fails with an error. Calling it again does nothing.
  Err Close();

  // The time source of the store (none: the system clock). Set before requests are served.
  void SetClock(Clock c);
  bool HasClock() const { return static_cast<bool>(clock_); }

  // Runs fn in a transaction and hands it the store bound to that transaction. Nested calls (on the
  // child store) become savepoints of the same transaction. Commits when fn returns no error; rolls
  // back and returns fn's very error when it returns one; rolls back and rethrows when fn throws;
  // a top-level transaction whose context ended before the commit is rolled back and its context's
  // error returned. A failed commit returns the commit's error.
  Err WithTx(const Context& ctx, const std::function<Err(Store&)>& fn);

  // The value stored under key; "" and no error when the key was never written.
  Result<std::string> Setting(std::string_view key);
  // Stores value under key (insert, or replace the value of an existing key).
  Err SetSetting(std::string_view key, std::string_view value);

  // Runs "SELECT 1"; fails when the connection cannot be had within limit (a transaction holding
  // it) or before ctx ends.
  Err Ping(const Context& ctx, std::chrono::milliseconds limit);

  // ---- Record families ----
  // Each family declares its methods in its own section below (implemented in its own file, e.g.
  // users.cc) and documents the errors each method returns. A family's records may live in a
  // header of their own (e.g. internal/store/users.h) included above.

 private:
  friend class txn;
  friend class storeTestPeer;  // tests of this package

  Store(std::shared_ptr<conn> c, Clock clock, txState* tx);
  static Result<std::unique_ptr<Store>> open(const std::string& path, int target);

  // The statement runner: the store's transaction when it has one, else the connection.
  querier db() const;
  // The current time of the store's clock, and the same as whole Unix seconds.
  Time now() const;
  int64_t unix() const;

  // Starts a transaction level: a savepoint of the store's transaction when it has one, else a new
  // transaction that waits for the connection until ctx ends. `begin` uses a background context.
  Result<std::unique_ptr<txn>> beginCtx(const Context& ctx);
  Result<std::unique_ptr<txn>> begin();

  // Brings the database to schema version target (SchemaVersion() outside tests).
  Err migrate(int target);

  std::shared_ptr<conn> c_;
  Clock clock_;              // empty: the system clock; set once before use
  txState* tx_ = nullptr;    // set only in a child store
};

}  // namespace tp::store
