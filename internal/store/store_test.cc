/*
 * Exercises the store against real database files: settings, argument and row conversion, error
 * mapping, the clock, and above all how transactions begin, nest, fail and compete for the
 * connection. Tests that touch the database build their own TempStore, so no rows carry over from
 * one to the next. Checks that must hold on both a root store and a transaction's child store go
 * through kBindings, which hands the same callback either one. Private parts such as the querier
 * and the transaction object are reached through storeTestPeer. Where the order of threads
 * matters, promises fix it, with waits limited to 60 seconds.
 */
#include "internal/store/store.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "internal/store/internal.h"
#include "internal/store/testutil.h"

namespace tp::store {
namespace {

using namespace std::chrono_literals;

// Reads through the given store's own querier, so on a child store it sees what the open
// transaction has written so far. A failed query records a test failure and yields -1, which no
// COUNT(*) can return, so the caller's comparison fails too.
int64_t count(Store& s, std::string_view sql, Args args = {}) {
  auto row = storeTestPeer::db(s).QueryRow(sql, args);
  EXPECT_TRUE(row.ok()) << row.error().Text();
  int64_t n = -1;
  if (row.ok()) row->Scan(n);
  return n;
}

// Uses raw SQL so that constraint errors come back as the database reports them; the tests then
// feed them to isUnique and uniqueErr.
Err addUser(Store& s, int64_t id, std::string_view name, std::string_view email) {
  return storeTestPeer::db(s)
      .Exec("INSERT INTO users (id, username, email, created_at, updated_at) VALUES (?, ?, ?, 1, 1)", {id, name, email})
      .error();
}

// Runs a check on the root store and on the child store of a transaction.
struct Binding {
  const char* name;
  // With "tx" the transaction has ended by the time run returns, so a caller can check the
  // committed outcome on the root store.
  std::function<void(Store&, const std::function<void(Store&)>&)> run;
};
const Binding kBindings[] = {
    {"root", [](Store& s, const std::function<void(Store&)>& fn) { fn(s); }},
    {"tx", [](Store& s, const std::function<void(Store&)>& fn) { runRootOrTx(s, true, fn); }},
};

TEST(Store, SettingsInsideAndOutsideTransactions) {
  for (const Binding& b : kBindings) {
    SCOPED_TRACE(b.name);
    TempStore s;
    b.run(*s, [](Store& st) {
      // A key that was never set is a successful read of an empty string, not ErrNotFound.
      auto missing = st.Setting("never");
      ASSERT_TRUE(missing.ok());
      EXPECT_EQ(*missing, "");
      ASSERT_TRUE(st.SetSetting("cms", "{\"a\":1}").ok());
      ASSERT_TRUE(st.SetSetting("cms", "second").ok());
      EXPECT_EQ(*st.Setting("cms"), "second");
      EXPECT_EQ(count(st, "SELECT COUNT(*) FROM settings WHERE key = 'cms'"), 1);
    });
    // Read on the root store after run has returned, so for "tx" this also shows that the commit
    // kept the value.
    EXPECT_EQ(*s->Setting("cms"), "second");
  }
}

TEST(Store, HelpersMapDatabaseOutcomes) {
  for (const Binding& b : kBindings) {
    SCOPED_TRACE(b.name);
    TempStore s;
    b.run(*s, [](Store& st) {
      querier q = storeTestPeer::db(st);
      ASSERT_TRUE(addUser(st, 1, "alice", "alice@example.org").ok());
      ASSERT_TRUE(addUser(st, 2, "bob", "").ok());
      ASSERT_TRUE(addUser(st, 3, "carol", "").ok());  // any number of empty e-mails

      // No user has id 99: the statement itself succeeds, and affected turns the count of zero
      // rows into ErrNotFound.
      EXPECT_EQ(affected(q.Exec("UPDATE users SET locale = 'de' WHERE id = ?", {99})), ErrNotFound);
      ASSERT_TRUE(affected(q.Exec("UPDATE users SET locale = 'de' WHERE id = ?", {1})).ok());
      // Matched rows count even when no value changes.
      EXPECT_TRUE(affected(q.Exec("UPDATE users SET locale = 'de' WHERE id = ?", {1})).ok());

      auto none = q.QueryRow("SELECT id FROM users WHERE id = ?", {99});
      EXPECT_EQ(notFound(none.error()), ErrNotFound);
      EXPECT_TRUE(notFound(Err()).ok());

      // Differs from alice's address only in case, while id and username are new, so the e-mail is
      // the sole cause of the clash. In the "tx" binding the failed inserts here undo only
      // themselves: the transaction still has to commit at the end.
      Err email = addUser(st, 4, "dave", "ALICE@example.org");
      EXPECT_TRUE(isUnique(email));
      EXPECT_EQ(uniqueErr(email), ErrEmailTaken);
      EXPECT_EQ(apierr::As(uniqueErr(email))->Code, "user.emailTaken");
      // This time only the username clashes, again by case alone, so uniqueErr has to tell the two
      // constraints apart.
      Err name = addUser(st, 5, "Alice", "other@example.org");
      EXPECT_EQ(uniqueErr(name), ErrUsernameTaken);
      // User 99 does not exist, which breaks a foreign key: a constraint error, but not a
      // uniqueness one. uniqueErr must hand it back unchanged, without an API error attached.
      Err fk = q.Exec(
                    "INSERT INTO sessions (token_hash, user_id, created_at, expires_at) "
                    "VALUES ('h', 99, 1, 2)")
                   .error();
      ASSERT_TRUE(fk);
      EXPECT_FALSE(isUnique(fk));
      EXPECT_EQ(uniqueErr(fk), fk);
      EXPECT_EQ(apierr::As(fk), nullptr);
      EXPECT_TRUE(uniqueErr(Err()).ok());
    });
  }
}

TEST(Store, ArgumentsAndRows) {
  TempStore s;
  querier q = storeTestPeer::db(*s);
  ASSERT_TRUE(addUser(*s, 1, "alice", "").ok());
  std::optional<int64_t> none;
  // The explicit length is needed because the first byte is NUL; built from the bare literal, the
  // string would be empty.
  Blob cred{std::string("\x00\x01\xff", 3)};
  // Covers a literal, a std::string, a string_view, a bool and an empty optional as arguments. The
  // reads below expect true back as the integer 1 and the empty optional as NULL.
  ASSERT_TRUE(q.Exec("INSERT INTO api_tokens (user_id, name, prefix, token_hash, created_at, "
                     "expires_at) VALUES (?, ?, ?, ?, ?, ?)",
                     {1, "t1", std::string("tp_"), std::string_view("h1"), true, none})
                  .ok());
  ASSERT_TRUE(q.Exec("INSERT INTO passkeys (user_id, credential_id, public_key, alg, created_at) "
                     "VALUES (?, ?, ?, ?, ?)",
                     {1, cred, cred, -7, 5})
                  .ok());
  auto rows = q.Query("SELECT name, created_at, expires_at, last_ip FROM api_tokens");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  std::string name, ip;
  int64_t created = 0;
  // Starts with a value so that the check after Scan proves a NULL column resets the optional
  // instead of leaving it alone.
  std::optional<int64_t> expires = 7;
  (*rows)[0].Scan(name, created, expires, ip);
  EXPECT_EQ(name, "t1");
  EXPECT_EQ(created, 1);
  EXPECT_FALSE(expires);
  // Column indexes count from zero: 2 is expires_at (NULL), 1 is created_at.
  EXPECT_FALSE(nullInt((*rows)[0], 2));
  EXPECT_EQ(*nullInt((*rows)[0], 1), 1);

  auto pk = q.QueryRow("SELECT credential_id, alg FROM passkeys");
  ASSERT_TRUE(pk.ok());
  Blob got;
  int alg = 0;
  pk->Scan(got, alg);
  EXPECT_EQ(got, cred);
  EXPECT_EQ(alg, -7);

  // For Query, no match is a successful empty result, whereas QueryRow reports an error that
  // notFound maps.
  EXPECT_EQ(q.Query("SELECT name FROM api_tokens WHERE id = ?", {42})->size(), 0u);
  EXPECT_EQ(q.Exec("SELECT ?, ?", {1}).error().Text(), "sql: expected 2 arguments, got 1");
  EXPECT_TRUE(q.Exec("SELECT nope FROM nowhere").error());
}

TEST(Store, JSONColumns) {
  boost::json::object m;
  m["b"] = 1;
  m["a"] = "<x>";
  // Keys come out sorted although "b" was inserted first, and the angle brackets are escaped.
  EXPECT_EQ(jsonText(m), "{\"a\":\"\\u003cx\\u003e\",\"b\":1}");
  EXPECT_EQ(jsonText({}), "{}");
  struct Case {
    const char* text;
    // Number of keys expected. Only text that is one complete JSON object counts; empty text,
    // broken JSON, an array, null or trailing characters all give an empty map.
    size_t size;
  } const kCases[] = {{"{\"a\":1,\"b\":[2]}", 2}, {"", 0}, {"{bad", 0}, {"[1,2]", 0}, {"null", 0},
                      {"{\"a\":1} trailing", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonMap(c.text).size(), c.size);
  }
}

TEST(Store, ClockReachesChildStores) {
  TempStore s;
  FakeClock clock(FromUnix(1'234'567));
  EXPECT_FALSE(s->HasClock());
  s->SetClock(clock.AsClock());
  EXPECT_TRUE(s->HasClock());
  EXPECT_EQ(storeTestPeer::unix(*s), 1'234'567);
  clock.Advance(5s);
  // The clock was set on the root store only, yet the child reads it too: 1,234,567 plus the 5
  // seconds advanced is 1,234,572.
  ASSERT_TRUE(s->WithTx(Context::Background(), [](Store& tx) {
                 EXPECT_EQ(storeTestPeer::unix(tx), 1'234'572);
                 return Err();
               }).ok());
}

// ---- transactions ----

const Err kFail = tp::Error("callback failed");

int64_t settingCount(Store& s) { return count(s, "SELECT COUNT(*) FROM settings"); }

// Runs each case on a fresh store and checks three things: how WithTx ended, how many settings
// rows survived, and whether the store can still write and open another transaction.
TEST(WithTx, EndsEveryWay) {
  struct Case {
    const char* name;
    std::function<Err(Store&, const Context&)> fn;  // writes "a" (and more) then ends its way
    int64_t kept;                                   // settings rows afterwards
    bool throws;
    // An empty value means the call must succeed. Otherwise the result is matched with Is, so
    // ErrNotFound wrapped in "lookup" still counts. Not looked at when throws is set.
    Err want;
  };
  const Case kCases[] = {
      {"commit", [](Store& tx, const Context&) { return tx.SetSetting("a", "1"); }, 1, false, Err()},
      {"error keeps identity",
       [](Store& tx, const Context&) {
         tx.SetSetting("a", "1");
         return Wrap(ErrNotFound, "lookup");
       },
       0, false, ErrNotFound},
      {"exception",
       [](Store& tx, const Context&) -> Err {
         tx.SetSetting("a", "1");
         throw std::runtime_error("boom");
       },
       0, true, Err()},
      {"context ended before commit",
       [](Store& tx, const Context& ctx) {
         tx.SetSetting("a", "1");
         // The callback goes on to return no error, so the ended context alone has to turn the
         // commit into a rollback.
         ctx.Cancel();
         return Err();
       },
       0, false, ErrCanceled},
      {"statements fail once the context ended",
       [](Store& tx, const Context& ctx) {
         // SetSetting takes no context of its own; the child store has to apply the one given to
         // WithTx.
         ctx.Cancel();
         return tx.SetSetting("a", "1");
       },
       0, false, ErrCanceled},
      {"nested failure undoes only its level",
       [](Store& tx, const Context& ctx) {
         TP_RETURN_IF_ERROR(tx.SetSetting("a", "1"));
         // A WithTx on a child store works with a savepoint: undoing it removes "b" and leaves
         // "a". The next nested call then adds "c", so two rows remain.
         Err inner = tx.WithTx(ctx, [](Store& in) {
           in.SetSetting("b", "1");
           return kFail;
         });
         EXPECT_EQ(inner, kFail);
         return tx.WithTx(ctx, [](Store& in) { return in.SetSetting("c", "1"); });
       },
       2, false, Err()},
      {"nested exception caught by the outer callback",
       [](Store& tx, const Context& ctx) {
         TP_RETURN_IF_ERROR(tx.SetSetting("a", "1"));
         // The inner level is undone and the exception passes on to this callback. Since it is
         // caught here, the outer transaction goes on and commits "a" alone.
         EXPECT_THROW(tx.WithTx(ctx,
                                [](Store& in) -> Err {
                                  in.SetSetting("b", "1");
                                  throw std::runtime_error("inner");
                                }),
                      std::runtime_error);
         return Err();
       },
       1, false, Err()},
      {"nested success, outer failure",
       [](Store& tx, const Context& ctx) {
         tx.SetSetting("a", "1");
         // A nested commit is provisional: the outer failure below discards "b" together with "a".
         EXPECT_TRUE(tx.WithTx(ctx, [](Store& in) { return in.SetSetting("b", "1"); }).ok());
         return kFail;
       },
       0, false, kFail},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempStore s;
    // Given both to WithTx and to the callback, so that a case can end the very context its
    // transaction runs under.
    Context ctx = Context::Background().WithCancel();
    auto call = [&] { return s->WithTx(ctx, [&](Store& tx) { return c.fn(tx, ctx); }); };
    if (c.throws) {
      EXPECT_THROW(call(), std::runtime_error);
    } else {
      Err got = call();
      if (c.want) {
        EXPECT_TRUE(Is(got, c.want)) << got.Text();
      } else {
        EXPECT_TRUE(got.ok()) << got.Text();
      }
    }
    EXPECT_EQ(settingCount(*s), c.kept);
    // The connection is free again and outside any transaction.
    EXPECT_TRUE(s->SetSetting("after", "1").ok());
    // Needs a fresh context, because some cases have cancelled ctx by now.
    EXPECT_TRUE(s->WithTx(Context::Background(), [](Store& tx) { return tx.SetSetting("x", "1"); }).ok());
  }
}

TEST(WithTx, SavepointNamesCountPerTransaction) {
  TempStore s;
  // The second round shows that numbering restarts with each top-level transaction: its first
  // savepoint is tp_sp_1 again, not tp_sp_4.
  for (int round = 0; round < 2; ++round) {
    auto top = storeTestPeer::begin(*s);
    ASSERT_TRUE(top.ok());
    // The outermost level is a real transaction rather than a savepoint, so it has no name.
    EXPECT_EQ((*top)->sp(), "");
    Store& child = (*top)->store();
    auto first = storeTestPeer::begin(child);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ((*first)->sp(), "tp_sp_1");
    ASSERT_TRUE((*first)->Commit().ok());
    EXPECT_EQ((*first)->Commit(), errTxDone);
    // A number is not reused after its savepoint has ended, hence 2 here.
    auto second = storeTestPeer::begin(child);
    EXPECT_EQ((*second)->sp(), "tp_sp_2");
    auto third = storeTestPeer::begin(child);
    EXPECT_EQ((*third)->sp(), "tp_sp_3");
    // Savepoints form a stack, so the levels end innermost first; releasing an outer one would end
    // those inside it as well.
    ASSERT_TRUE((*third)->Rollback().ok());
    ASSERT_TRUE((*second)->Commit().ok());
    ASSERT_TRUE((*top)->Commit().ok());
  }
}

TEST(WithTx, FailedCommitLeavesNoOpenTransaction) {
  TempStore s;
  Err e = s->WithTx(Context::Background(), [](Store& tx) {
    querier q = storeTestPeer::db(tx);
    // Postpones foreign key checks to the commit. The insert for the missing user 99 therefore
    // succeeds, the callback returns no error, and it is the commit that fails.
    TP_RETURN_IF_ERROR(q.ExecScript("PRAGMA defer_foreign_keys = ON"));
    TP_RETURN_IF_ERROR(
        q.Exec("INSERT INTO sessions (token_hash, user_id, created_at, expires_at) "
               "VALUES ('h', 99, 1, 2)"));
    return tx.SetSetting("a", "1");
  });
  EXPECT_NE(e.Text().find("FOREIGN KEY constraint failed"), std::string::npos) << e.Text();
  EXPECT_EQ(settingCount(*s), 0);
  EXPECT_TRUE(s->SetSetting("b", "1").ok());
  // SQLite keeps a transaction open when its commit fails on a deferred key, and the write of "b"
  // would then have joined it. Reopening the file shows that "b" was really committed.
  ASSERT_TRUE(s->Close().ok());
  auto again = Store::Open(s.dir.file("publish.db"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(settingCount(**again), 1);  // "b" was committed on its own
}

// A transaction on another thread that holds the connection until released.
class Holder {
 public:
  // Returns once the callback has done its write and signalled, so the connection is taken when
  // the caller goes on. The store must outlive this object, since the thread uses it by reference.
  explicit Holder(Store& s) {
    th_ = std::thread([this, &s] {
      s.WithTx(Context::Background(), [this](Store& tx) {
        tx.SetSetting("held", "1");
        holding_.set_value();
        release_.get_future().wait_for(60s);
        return Err();
      });
    });
    holding_.get_future().wait_for(60s);
  }
  // May be called repeatedly: a second set_value on the same promise would throw, which released_
  // prevents. The flag has no lock, so calls must come from one thread.
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  // Releasing has to come before the join, which would otherwise wait for a callback still blocked
  // on release_.
  ~Holder() {
    Release();
    th_.join();
  }

 private:
  std::promise<void> holding_, release_;
  bool released_ = false;
  std::thread th_;
};

TEST(WithTx, WaitingForTheConnectionEndsWithTheContext) {
  TempStore s;
  Holder h(*s);
  Context ctx = Context::Background().WithCancel();
  // The cancel may land before or during the wait. Either way the Holder keeps the connection
  // until after the check, so ErrCanceled is the one possible good result.
  std::thread canceller([&] { ctx.Cancel(); });
  Err e = s->WithTx(ctx, [](Store& tx) { return tx.SetSetting("never", "1"); });
  canceller.join();
  EXPECT_EQ(e, ErrCanceled);
  h.Release();
  EXPECT_EQ(*s->Setting("never"), "");
}

TEST(Store, PingFailsWhileATransactionHoldsTheConnection) {
  TempStore s;
  EXPECT_TRUE(s->Ping(Context::Background(), 2000ms).ok());
  {
    // The end of this block destroys the Holder, which frees the connection for the last ping.
    Holder h(*s);
    // An Err is true when it holds an error, so this expects the ping to give up after its 20 ms.
    EXPECT_TRUE(s->Ping(Context::Background(), 20ms));
  }
  EXPECT_TRUE(s->Ping(Context::Background(), 2000ms).ok());
}

// Checks from many threads at once, some that never wait (they keep trying a moment while another
// such check holds the connection) and some that wait: none fails, none hangs. A check that never
// waits may find the connection taken every time while the waiting ones run (unoptimised builds
// under a sanitizer); each goes on until it has run once, at the latest when the others are done.
TEST(Store, ManyChecksAtOnceAllAnswer) {
  TempStore s;
  std::atomic<int> failed{0}, ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      int mine = 0;
      // Even-numbered threads use PingNow and carry on past 400 rounds until one check has run;
      // odd ones use the waiting Ping and stop at 400.
      for (int i = 0; i < 400 || (t % 2 == 0 && mine == 0); ++i) {
        if (t % 2 == 0) {
          // An empty result means the connection was taken, which counts neither as a run nor as a
          // failure.
          auto now = s->PingNow();
          if (now && !now->ok()) ++failed;
          if (now) ++ran, ++mine;
        } else if (!s->Ping(Context::Background(), 5000ms).ok()) {
          ++failed;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  // Threads 0, 2, 4 and 6 each contribute at least one completed check.
  EXPECT_GE(ran, 4);
}

TEST(Store, CloseWaitsForTheRunningTransaction) {
  TempStore s;
  std::promise<void> inside, proceed;
  std::thread writer([&] {
    Err e = s->WithTx(Context::Background(), [&](Store& tx) {
      inside.set_value();
      proceed.get_future().wait_for(60s);
      return tx.SetSetting("last", "1");
    });
    EXPECT_TRUE(e.ok()) << e.Text();
  });
  inside.get_future().wait_for(60s);
  // The writer is already inside its transaction when this thread starts, so Close must not cut it
  // off, however the two interleave from here.
  std::thread closer([&] { EXPECT_TRUE(s->Close().ok()); });
  proceed.set_value();
  writer.join();
  closer.join();
  EXPECT_EQ(s->Setting("last").error(), errClosed);
  EXPECT_EQ(s->SetSetting("x", "1"), errClosed);
  EXPECT_EQ(s->WithTx(Context::Background(), [](Store&) { return Err(); }), errClosed);
  EXPECT_TRUE(s->Ping(Context::Background(), 100ms));
  // Closing a closed store is not an error.
  EXPECT_TRUE(s->Close().ok());
  auto again = Store::Open(s.dir.file("publish.db"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*(*again)->Setting("last"), "1");
}

// Ignores the child store it is handed and writes through the root, whose transaction is still
// running.
Err useRootInside(Store& root) {
  return root.WithTx(Context::Background(), [&](Store&) { return root.SetSetting("x", "1"); });
}

TEST(WithTxDeathTest, RootStoreInsideCallbackFailsLoudly) {
  // This style runs the test binary anew for the death check instead of continuing from a plain
  // fork, which is the more dependable choice where threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempStore s;
#ifndef NDEBUG
  // Matched against what the dying child process prints to stderr; the store of this process never
  // runs the statement.
  EXPECT_DEATH(useRootInside(*s), "root store");
#else
  EXPECT_EQ(useRootInside(*s), errRootInTx);
#endif
  EXPECT_TRUE(s->SetSetting("x", "1").ok());
}

}  // namespace
}  // namespace tp::store
