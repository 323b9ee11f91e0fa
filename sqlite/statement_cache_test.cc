/*
 * Exercises the statement cache against real in-memory databases: reuse and eviction order, nested
 * use of one text, the cleanup when a handle goes out of scope, and a failed prepare. Inner blocks
 * end a handle's life at a chosen point, since an entry is only free again after that.
 */
#include "sqlite/statement_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "sqlite/storage_test_support.h"

namespace kv {
namespace {

using testing::RawDb;

// Yields a distinct valid SQL text for each number, so each one takes its own cache entry.
std::string nth(int i) { return "select " + std::to_string(i); }

TEST(StatementCache, ReusesByTextAndEvictsTheLeastRecentlyUsed) {
  RawDb raw(":memory:");
  StatementCache cache(raw.db);
  sqlite3_stmt* first = nullptr;
  {
    auto s = cache.get(nth(1));
    ASSERT_TRUE(s.ok());
    first = s->get();
  }
  {
    auto again = cache.get(nth(1));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get(), first);  // same text, same prepared statement
  }
  constexpr int n = StatementCache::kCapacity;
  // Each handle is a temporary that dies with its statement, so all entries are idle and can be
  // evicted later.
  for (int i = 2; i <= n; ++i) ASSERT_TRUE(cache.get(nth(i)).ok());
  EXPECT_EQ(cache.size(), StatementCache::kCapacity);
  ASSERT_TRUE(cache.get(nth(1)).ok());      // touch 1: now 2 is the oldest
  ASSERT_TRUE(cache.get(nth(n + 1)).ok());  // evicts 2
  EXPECT_EQ(cache.size(), StatementCache::kCapacity);
  EXPECT_TRUE(cache.contains(nth(1)));
  EXPECT_FALSE(cache.contains(nth(2)));
  EXPECT_TRUE(cache.contains(nth(n + 1)));
}

TEST(StatementCache, NestedUseOfOneTextGetsItsOwnStatement) {
  RawDb raw(":memory:");
  StatementCache cache(raw.db);
  auto outer = cache.get("select ?");
  ASSERT_TRUE(outer.ok());
  ASSERT_TRUE(outer->bind_int64(1, 7).ok());
  {
    auto inner = cache.get("select ?");
    ASSERT_TRUE(inner.ok());
    // The outer handle still has 7 bound; sharing its statement would let the inner binding
    // overwrite it.
    EXPECT_NE(inner->get(), outer->get());
    ASSERT_TRUE(inner->bind_int64(1, 8).ok());
    ASSERT_TRUE(inner->step().value());
    EXPECT_EQ(inner->column_int64(0), 8);
  }
  ASSERT_TRUE(outer->step().value());
  EXPECT_EQ(outer->column_int64(0), 7);
  // The inner statement was a one-off and never entered the cache.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(StatementCache, HandleResetsAndClearsBindingsOnReturn) {
  RawDb raw(":memory:");
  testing::exec(raw.db, "create table t(x); insert into t values (1), (2), (3)");
  StatementCache cache(raw.db);
  {
    auto s = cache.get("select x from t where x >= ? order by x");
    ASSERT_TRUE(s->bind_int64(1, 2).ok());
    ASSERT_TRUE(s->step().value());  // left mid-way
    EXPECT_EQ(s->column_int64(0), 2);
  }
  auto s = cache.get("select x from t where x >= ? order by x");
  // Unbound parameter is NULL again: no rows, and the scan starts afresh.
  EXPECT_FALSE(s->step().value());
}

TEST(StatementCache, PrepareFailureIsAnSqliteError) {
  RawDb raw(":memory:");
  StatementCache cache(raw.db);
  auto s = cache.get("select * from missing");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), StorageError::Kind::EngineError);
  EXPECT_EQ(s.error().message(), "no such table: missing");
  EXPECT_EQ(s.error().causes().at(0), "Error code 1: SQL error or missing database");
  // A text that fails to prepare leaves no entry behind.
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace kv
