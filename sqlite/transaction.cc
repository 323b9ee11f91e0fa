#include "sqlite/transaction.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>

#include "engine/random.h"
#include "sqlite/statement_cache.h"

namespace kv {

namespace {

constexpr const char* kSql[] = {
    "BEGIN DEFERRED", "BEGIN IMMEDIATE", "COMMIT", "ROLLBACK", "SAVEPOINT write", "RELEASE write",
    "ROLLBACK TO write",
};

}  // namespace

TransactionControl::~TransactionControl() {
  for (sqlite3_stmt* s : stmts_) sqlite3_finalize(s);
}

Result<void, StorageError> TransactionControl::exec(Which which) {
  sqlite3_stmt*& stmt = stmts_[which];
  if (!stmt) {
    int rc = sqlite3_prepare_v3(db_, kSql[which], -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
      return Err{sqlite_failure(db_, rc)};
    }
  }
  int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) {
    StorageError error = sqlite_failure(db_, rc);
    sqlite3_reset(stmt);
    return Err{std::move(error)};
  }
  sqlite3_reset(stmt);
  return {};
}

Result<void, StorageError> TransactionControl::begin() { return exec(kBegin); }
Result<void, StorageError> TransactionControl::begin_immediate() { return exec(kBeginImmediate); }
Result<void, StorageError> TransactionControl::commit() { return exec(kCommit); }
Result<void, StorageError> TransactionControl::savepoint() { return exec(kSavepoint); }
Result<void, StorageError> TransactionControl::release() { return exec(kRelease); }
Result<void, StorageError> TransactionControl::rollback_to() { return exec(kRollbackTo); }

bool TransactionControl::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void TransactionControl::rollback_if_open() {
  if (in_transaction()) (void)exec(kRollback);
}

namespace {

Xoshiro256& thread_rng() {
  thread_local Xoshiro256 rng = Xoshiro256::from_os_random();
  return rng;
}

// `ctx` carries the timeout in milliseconds. `attempts` counts the calls
// made before this one for the same lock, so 0 starts a new wait; a
// connection is used by one thread at a time and the handler runs inside
// that thread's statement, so a per-thread start time serves every
// connection of the thread.
int wait_in_short_steps(void* ctx, int attempts) {
  thread_local std::chrono::steady_clock::time_point started;
  const auto now = std::chrono::steady_clock::now();
  if (attempts == 0) started = now;
  if (now - started >= std::chrono::milliseconds(reinterpret_cast<intptr_t>(ctx))) return 0;
  std::uniform_int_distribution<int> step_us(100, 300);
  std::this_thread::sleep_for(std::chrono::microseconds(step_us(thread_rng())));
  return 1;
}

}  // namespace

void sleep_before_busy_retry() {
  std::uniform_int_distribution<int> delay_ms(5, 19);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(thread_rng())));
}

int set_busy_handler(sqlite3* db, std::chrono::milliseconds timeout) {
  return sqlite3_busy_handler(db, wait_in_short_steps,
                              reinterpret_cast<void*>(static_cast<intptr_t>(timeout.count())));
}

}  // namespace kv
