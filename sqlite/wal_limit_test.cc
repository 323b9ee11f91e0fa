#include "sqlite/wal_limit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>

#include "sqlite/backend.h"
#include "sqlite/storage_test_support.h"

namespace kv {
namespace {

using testing::exec;
using testing::RawDb;
using testing::TempDir;

// Frames in the write-ahead log of `db`.
int wal_frames(sqlite3* db) {
  int frames = -1;
  EXPECT_EQ(sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, &frames, nullptr), SQLITE_OK);
  return frames;
}

void commit_rows(sqlite3* db, int n) {
  for (int i = 0; i < n; ++i) ASSERT_EQ(sqlite3_exec(db, "insert into t values (1)", nullptr, nullptr, nullptr), SQLITE_OK);
}

// A reader on an old snapshot keeps the log from starting over; while it
// stays, the RESTART gives up after the busy timeout without failing any
// commit. Once it has gone, the next RESTART succeeds and the log starts
// over, so it stays near the limit instead of growing with every commit.
TEST(WalLimit, LogStartsOverOnceTheOldReaderHasGone) {
  TempDir dir;
  const std::string path = dir.file("wal.db");
  auto opened = open_connection(path, open_flags(false));
  ASSERT_TRUE(opened.ok());
  Connection writer = std::move(opened).value();
  constexpr int kLimit = 20;
  writer.limit_wal(std::make_unique<WalLimit>(kLimit));
  ASSERT_EQ(set_busy_handler(writer.get(), std::chrono::milliseconds(100)), SQLITE_OK);
  exec(writer.get(), "pragma journal_mode = 'wal'; create table t(x)");
  commit_rows(writer.get(), 5);

  RawDb reader(path);
  exec(reader.db, "begin; select count(*) from t");
  commit_rows(writer.get(), 2 * kLimit);
  EXPECT_GT(wal_frames(writer.get()), 2 * kLimit);

  exec(reader.db, "commit");
  commit_rows(writer.get(), 2 * kLimit);
  EXPECT_LT(wal_frames(writer.get()), kLimit);
  EXPECT_EQ(testing::dump(writer.get(), "select count(*) from t"), std::to_string(5 + 4 * kLimit));
}

}  // namespace
}  // namespace kv
