// Transactions: levels, savepoints and WithTx.
#include <string>

#include "internal/store/internal.h"
#include "internal/store/store.h"

namespace tp::store {

// On a Store already bound to a transaction this sets a savepoint on the same connection;
// otherwise it acquires the connection and runs BEGIN. Nested levels point at the top level's
// txState, so once that is finished their Commit and Rollback return errTxDone without running
// SQL.
Result<std::unique_ptr<txn>> Store::beginCtx(const Context& ctx) {
  std::unique_ptr<txn> t(new txn());
  t->c_ = c_;
  if (tx_) {
    // A nested level: a savepoint of the running transaction, named after the shared counter.
    if (tx_->finished) return errTxDone;
    if (ctx.Done()) return ctx.Error();
    if (tx_->ctx.Done()) return tx_->ctx.Error();
    tx_->spSeq++;
    t->sp_ = "tp_sp_" + std::to_string(tx_->spSeq);
    TP_RETURN_IF_ERROR(c_->exec("SAVEPOINT " + t->sp_, {}, nullptr, nullptr, false, true));
    t->tx_ = tx_;
    t->store_ = this;
    return t;
  }
  TP_RETURN_IF_ERROR(c_->acquire(&ctx, std::nullopt));
  // The context may end while acquire waits. Until tx_ is set the destructor does nothing, so each
  // failure from here to there must release the connection itself.
  if (ctx.Done()) {
    c_->release();
    return ctx.Error();
  }
  if (Err e = c_->exec("BEGIN", {}, nullptr, nullptr, false, false)) {
    c_->release();
    return e;
  }
  t->own_ = std::make_unique<txState>();
  t->own_->ctx = ctx;
  t->tx_ = t->own_.get();
  t->child_.reset(new Store(c_, clock_, t->tx_));
  t->store_ = t->child_.get();
  return t;
}

Result<std::unique_ptr<txn>> Store::begin() { return beginCtx(Context::Background()); }

Err Store::WithTx(const Context& ctx, const std::function<Err(Store&)>& fn) {
  TP_ASSIGN_OR_RETURN(std::unique_ptr<txn> level, beginCtx(ctx));
  Err err;
  try {
    err = fn(level->store());
  } catch (...) {
    level->Rollback();
    throw;
  }
  if (err) {
    level->Rollback();
    return err;
  }
  return level->Commit();
}

txn::~txn() {
  if (!done_ && tx_) Rollback();  // tx_ is set once the level has begun
}

querier txn::db() const { return querier(c_.get(), tx_); }

Err txn::Commit() {
  if (done_) return errTxDone;
  // Set before any SQL runs, so a failed commit is not followed by a second rollback from the
  // destructor.
  done_ = true;
  if (sp_.empty()) return endTop(true);
  if (tx_->finished) return errTxDone;
  return c_->exec("RELEASE " + sp_, {}, nullptr, nullptr, false, true);
}

Err txn::Rollback() {
  if (done_) return errTxDone;
  done_ = true;
  if (sp_.empty()) return endTop(false);
  if (tx_->finished) return errTxDone;
  // ROLLBACK TO undoes the changes but keeps the savepoint on the stack; the RELEASE below removes
  // it.
  TP_RETURN_IF_ERROR(c_->exec("ROLLBACK TO " + sp_, {}, nullptr, nullptr, false, true));
  return c_->exec("RELEASE " + sp_, {}, nullptr, nullptr, false, true);
}

Err txn::endTop(bool commit) {
  Err err;
  if (commit && tx_->ctx.Done()) {
    // The caller went away before the commit: nothing of the transaction is kept.
    err = tx_->ctx.Error();
    commit = false;
  }
  // A context error takes precedence over the one from finishTx. Either way the state is marked
  // finished and the connection released.
  Err end = c_->finishTx(commit);
  if (!err) err = end;
  tx_->finished = true;
  c_->release();
  return err;
}

}  // namespace tp::store
