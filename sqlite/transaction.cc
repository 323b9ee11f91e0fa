#include "sqlite/transaction.h"

#include <sqlite3.h>

#include <chrono>
#include <random>
#include <thread>

#include "sqlite/random.h"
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

Result<void, SqliteBackendError> TransactionControl::exec(Which which) {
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
    SqliteBackendError error = sqlite_failure(db_, rc);
    sqlite3_reset(stmt);
    return Err{std::move(error)};
  }
  sqlite3_reset(stmt);
  return {};
}

Result<void, SqliteBackendError> TransactionControl::begin() { return exec(kBegin); }
Result<void, SqliteBackendError> TransactionControl::begin_immediate() { return exec(kBeginImmediate); }
Result<void, SqliteBackendError> TransactionControl::commit() { return exec(kCommit); }
Result<void, SqliteBackendError> TransactionControl::savepoint() { return exec(kSavepoint); }
Result<void, SqliteBackendError> TransactionControl::release() { return exec(kRelease); }
Result<void, SqliteBackendError> TransactionControl::rollback_to() { return exec(kRollbackTo); }

bool TransactionControl::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void TransactionControl::rollback_if_open() {
  if (in_transaction()) (void)exec(kRollback);
}

void sleep_before_busy_retry() {
  thread_local Xoshiro256 rng = Xoshiro256::from_os_random();
  std::uniform_int_distribution<int> delay_ms(5, 19);
  std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
}

}  // namespace kv
