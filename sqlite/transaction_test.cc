/*
 * Runs transactions on real SQLite connections and checks what is committed, rolled back or
 * repeated. The tests of commit, rollback and savepoints use a single in-memory connection, while
 * the lock tests open two connections on one temporary file in WAL mode, where `holder` keeps the
 * write lock and `mine` has to wait or retry. Units count their own runs, which tells a repeat by
 * run_transaction apart from a wait inside the busy handler. The final table contents then show
 * whose writes survived.
 */
#include "sqlite/transaction.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sqlite/statement_cache.h"
#include "sqlite/storage_test_support.h"

namespace kv {
namespace {

using testing::dump;
using testing::exec;
using testing::RawDb;
using testing::TempDir;

// Unlike the `exec` helper, returns a failure instead of failing the test, so that a unit can hand
// it to run_transaction, which repeats or gives up according to the error's is_busy().
Result<void, StorageError> exec_result(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Err{sqlite_failure(db, rc)};
  return {};
}

TEST(RunTransaction, CommitsTheUnitsResult) {
  RawDb raw(":memory:");
  exec(raw.db, "create table t(x)");
  TransactionControl tx(raw.db);
  auto r = run_transaction(tx, [&]() -> Result<int, StorageError> {
    EXPECT_TRUE(tx.in_transaction());
    TRY_VOID(exec_result(raw.db, "insert into t values (1)"));
    return 42;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  EXPECT_FALSE(tx.in_transaction());
  EXPECT_EQ(dump(raw.db, "select x from t"), "1");
}

TEST(RunTransaction, FailedUnitIsRolledBackAndNotRetried) {
  RawDb raw(":memory:");
  exec(raw.db, "create table t(x)");
  TransactionControl tx(raw.db);
  int attempts = 0;
  auto r = run_transaction(tx, [&]() -> Result<void, StorageError> {
    ++attempts;
    TRY_VOID(exec_result(raw.db, "insert into t values (1)"));
    // Fails with an error that is not busy while row 1 is still uncommitted; the count of 0 below
    // shows that the rollback took that row too.
    return exec_result(raw.db, "insert into missing values (1)");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no such table: missing");
  EXPECT_EQ(attempts, 1);
  EXPECT_FALSE(tx.in_transaction());
  EXPECT_EQ(dump(raw.db, "select count(*) from t"), "0");
}

// A real lock: another connection holds the write lock, so the unit's
// write fails busy (no busy timeout here) until that connection commits.
TEST(RunTransaction, BusyFailureRetriesTheWholeUnit) {
  TempDir dir;
  const std::string path = dir.file("busy.db");
  RawDb holder(path);
  exec(holder.db, "pragma journal_mode = 'wal'; create table t(x)");
  RawDb mine(path);
  // Replaces the 5000 ms wait set by RawDb's constructor. With that wait, each attempt would stall
  // inside its insert instead of failing at once.
  sqlite3_busy_timeout(mine.db, 0);

  exec(holder.db, "begin immediate; insert into t values (0)");
  std::atomic<int> attempts{0};
  // The lock is held until the third attempt has begun, so at least two attempts have failed busy.
  // The third may still run before the commit, hence the check for 3 or more. The counter is
  // atomic because two threads use it.
  std::thread release([&] {
    while (attempts.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    exec(holder.db, "commit");
  });
  TransactionControl tx(mine.db);
  auto r = run_transaction(tx, [&]() -> Result<void, StorageError> {
    attempts.fetch_add(1);
    return exec_result(mine.db, "insert into t values (1)");
  });
  // Joined before any ASSERT, which returns on failure: destroying a thread that is still joinable
  // ends the process.
  release.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_GE(attempts.load(), 3);
  EXPECT_EQ(dump(mine.db, "select x from t order by x"), "0\n1");
}

// An immediate transaction waits for another connection's write lock (in
// the busy handler, not by failing and retrying) and commits once the lock
// is released.
TEST(RunTransaction, ImmediateTransactionWaitsForTheWriteLock) {
  TempDir dir;
  const std::string path = dir.file("immediate.db");
  RawDb holder(path);
  exec(holder.db, "pragma journal_mode = 'wal'; create table t(x)");
  RawDb mine(path);
  ASSERT_EQ(set_busy_handler(mine.db), SQLITE_OK);

  exec(holder.db, "begin immediate; insert into t values (0)");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    exec(holder.db, "commit");
  });
  TransactionControl tx(mine.db);
  int attempts = 0;
  auto r = run_transaction(
      tx,
      [&]() -> Result<void, StorageError> {
        ++attempts;
        // Inserts the number of rows it can see: 1 once the holder's row is committed.
        return exec_result(mine.db, "insert into t select count(*) from t");
      },
      TransactionMode::Immediate);
  release.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(attempts, 1);
  // The unit ran after the holder's commit and saw its row.
  EXPECT_EQ(dump(mine.db, "select x from t order by x"), "0\n1");
}

// The busy handler gives up once its timeout has passed since the lock was
// first found taken, and each new wait starts its own timeout.
TEST(BusyHandler, ReportsBusyAfterTheTimeout) {
  TempDir dir;
  const std::string path = dir.file("timeout.db");
  RawDb holder(path);
  exec(holder.db, "pragma journal_mode = 'wal'; create table t(x); begin immediate; insert into t values (0)");
  RawDb mine(path);
  constexpr auto kTimeout = std::chrono::milliseconds(150);
  ASSERT_EQ(set_busy_handler(mine.db, kTimeout), SQLITE_OK);
  // The second round shows that the handler's per-thread start time is set anew; with the first
  // round's start, the wait would end at once, well short of 150 ms. A failed BEGIN IMMEDIATE
  // opens no transaction, so it can simply be issued again.
  for (int wait = 0; wait < 2; ++wait) {
    const auto started = std::chrono::steady_clock::now();
    const int rc = sqlite3_exec(mine.db, "begin immediate", nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, SQLITE_BUSY);
    EXPECT_GE(std::chrono::steady_clock::now() - started, kTimeout);
  }
  exec(holder.db, "commit");
  exec(mine.db, "begin immediate; insert into t values (1); commit");
  EXPECT_EQ(dump(mine.db, "select count(*) from t"), "2");
}

TEST(RunTransaction, SavepointUndoesOnlyItsPart) {
  RawDb raw(":memory:");
  exec(raw.db, "create table t(x)");
  TransactionControl tx(raw.db);
  auto r = run_transaction(tx, [&]() -> Result<void, StorageError> {
    TRY_VOID(exec_result(raw.db, "insert into t values (1)"));
    TRY_VOID(tx.savepoint());
    TRY_VOID(exec_result(raw.db, "insert into t values (2)"));
    // ROLLBACK TO removes row 2 but leaves the savepoint on the stack, so the release must follow
    // or the next savepoint would nest inside it. Row 1 precedes the savepoint and stays.
    TRY_VOID(tx.rollback_to());
    TRY_VOID(tx.release());
    TRY_VOID(tx.savepoint());
    TRY_VOID(exec_result(raw.db, "insert into t values (3)"));
    return tx.release();
  });
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(dump(raw.db, "select x from t order by x"), "1\n3");
}

}  // namespace
}  // namespace kv
