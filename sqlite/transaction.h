// The transaction runner: every storage operation runs as one unit inside
// "BEGIN DEFERRED" ... "COMMIT" (reads) or "BEGIN IMMEDIATE" ... "COMMIT"
// (operations that write), rolled back when still open after a failure,
// and repeated whole after a busy failure (no attempt limit).
//
// TransactionControl holds the transaction-control statements of one
// connection, prepared once and kept outside the statement cache so they
// never take (or lose) a cache slot. Owned by the SqliteBackend; used by
// its thread only.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

#include "proto/result.h"
#include "engine/errors.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kv {

class TransactionControl {
 public:
  explicit TransactionControl(sqlite3* db) : db_(db) {}
  TransactionControl(const TransactionControl&) = delete;
  TransactionControl& operator=(const TransactionControl&) = delete;
  ~TransactionControl();

  sqlite3* db() const { return db_; }

  [[nodiscard]] Result<void, StorageError> begin();   // "BEGIN DEFERRED"
  // "BEGIN IMMEDIATE": takes the write lock at once, so that a writer waits
  // for the lock (under the busy timeout) before it reads, instead of
  // failing when it asks to upgrade a read it already made.
  [[nodiscard]] Result<void, StorageError> begin_immediate();
  [[nodiscard]] Result<void, StorageError> commit();  // "COMMIT"
  // "ROLLBACK" if SQLite reports an open transaction; errors are ignored.
  void rollback_if_open();
  // True while a transaction is open on the connection.
  bool in_transaction() const;

  // The savepoint that wraps one write of a batch.
  [[nodiscard]] Result<void, StorageError> savepoint();    // "SAVEPOINT write"
  [[nodiscard]] Result<void, StorageError> release();      // "RELEASE write"
  [[nodiscard]] Result<void, StorageError> rollback_to();  // "ROLLBACK TO write"

  // Inside an open transaction: runs `unit` (a callable returning
  // Result<T, StorageError>) in the savepoint "write". When the unit
  // or the release fails, what the unit changed is undone and the
  // enclosing transaction goes on; if even that undo fails, the whole
  // transaction is rolled back rather than commit part of a failed unit
  // (in_transaction() then reports false, as after SQLite's own rollback).
  template <class Unit>
  auto in_savepoint(Unit&& unit) -> std::invoke_result_t<Unit&>;

 private:
  enum Which { kBegin, kBeginImmediate, kCommit, kRollback, kSavepoint, kRelease, kRollbackTo, kCount };
  [[nodiscard]] Result<void, StorageError> exec(Which which);

  sqlite3* db_;
  sqlite3_stmt* stmts_[kCount] = {};  // prepared on first use
};

template <class Unit>
auto TransactionControl::in_savepoint(Unit&& unit) -> std::invoke_result_t<Unit&> {
  using R = std::invoke_result_t<Unit&>;
  if (auto begun = savepoint(); !begun.ok()) return R(Err{std::move(begun).error()});
  R out = unit();
  if (out.ok()) {
    auto released = release();
    if (released.ok()) return out;
    out = Err{std::move(released).error()};
  }
  if (in_transaction()) {
    if (!rollback_to().ok() || !release().ok()) rollback_if_open();
  }
  return out;
}

// Sleeps a whole number of milliseconds drawn uniformly from 5 to 19 from a
// per-thread generator.
void sleep_before_busy_retry();

// How long a statement waits for a lock held by another connection before
// SQLite reports the busy code.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// Installs the connection's busy handler, which waits for a lock in short
// steps (100 to 300 microseconds each, drawn from a per-thread generator)
// until `timeout` has passed since the statement first found the lock
// taken, and then lets SQLite report the busy code.
//
// Why not SQLite's own busy timeout: its handler sleeps in growing steps
// (up to 100 ms), while the connection holding the lock takes it again
// microseconds after each commit; with several processes writing one file,
// a waiter sleeps through nearly every moment the lock is free and one
// process makes almost all the commits. Short steps let every waiter try
// often enough to get its turn.
[[nodiscard]] int set_busy_handler(sqlite3* db, std::chrono::milliseconds timeout = kBusyTimeout);

enum class TransactionMode { Deferred, Immediate };

// Runs `unit` (a callable returning Result<T, StorageError>) in one
// transaction and commits; returns the unit's result only after a
// successful commit. A busy failure of any step rolls back and repeats the
// whole unit; any other error is returned after the rollback.
template <class Unit>
auto run_transaction(TransactionControl& tx, Unit&& unit,
                     TransactionMode mode = TransactionMode::Deferred)
    -> std::invoke_result_t<Unit&> {
  using R = std::invoke_result_t<Unit&>;
  for (;;) {
    std::optional<R> out;
    auto began = mode == TransactionMode::Immediate ? tx.begin_immediate() : tx.begin();
    if (!began.ok()) {
      out.emplace(Err{std::move(began).error()});
    } else {
      out.emplace(unit());
      if (out->ok()) {
        if (auto committed = tx.commit(); !committed.ok()) {
          out.emplace(Err{std::move(committed).error()});
        }
      }
    }
    tx.rollback_if_open();
    if (out->ok() || !out->error().is_busy()) return std::move(*out);
    sleep_before_busy_retry();
  }
}

}  // namespace kv
