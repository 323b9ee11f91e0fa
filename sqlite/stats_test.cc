/*
 * Checks the figures a backend reports about its database: entries, due and running queue
 * messages, the current version and the bytes on disk. Each test opens its own backend, on a file
 * in a temporary directory or in memory, writes through commits where it needs content, and
 * compares the result of stats with numbers worked out by hand.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sqlite/backend.h"
#include "sqlite/queue.h"
#include "sqlite/storage_test_support.h"

namespace kv {
namespace {

using testing::commit;
using testing::delete_m;
using testing::open_backend;
using testing::raw;
using testing::set_m;
using testing::TempDir;
using testing::version_of;

// Puts the four figures in one string, so a single comparison covers them and a failure shows them
// all.
std::string render(const DatabaseStats& s) {
  return "entries=" + std::to_string(s.entries) + " due=" + std::to_string(s.queue_due) +
         " running=" + std::to_string(s.queue_running) + " version=" + std::to_string(version_of(s.versionstamp));
}

TEST(DatabaseStats, CountsEntriesDueAndRunningMessagesAtTheCurrentVersion) {
  TempDir dir;
  const std::string path = dir.file("stats.db");
  auto backend = open_backend(path);
  ASSERT_TRUE(backend);
  auto fresh = backend->stats(1000);
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(render(fresh.value()), "entries=0 due=0 running=0 version=0");

  AtomicWrite keys;
  for (const char* k : {"a", "b", "c"}) keys.mutations.push_back(set_m(k, raw("v")));
  commit(*backend, keys);
  AtomicWrite removal;
  // Three keys were set and one is deleted, which leaves the two entries expected below.
  removal.mutations.push_back(delete_m("b"));
  commit(*backend, removal);
  // Due at 100, 200 and 1000 (the boundary counts as due), and one later.
  AtomicWrite messages;
  for (int64_t at : {100, 200, 1000, 5000}) messages.enqueues.push_back(Enqueue{"m", UtcTimestamp{at}, {}, {}});
  const Versionstamp last = commit(*backend, messages);
  // Three messages are due at 1000; taking one moves it from due to running, hence due=2 and
  // running=1 below. The version stays that of the last commit.
  auto taken = dequeue_single(*backend, 1000);
  ASSERT_TRUE(taken.ok() && taken.value().message);

  auto stats = backend->stats(1000);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(render(stats.value()),
            "entries=2 due=2 running=1 version=" + std::to_string(version_of(last)));
  auto later = backend->stats(5000);
  ASSERT_TRUE(later.ok());
  // At 5000 all four messages would be due, less the one already taken.
  EXPECT_EQ(later.value().queue_due, 3);
}

TEST(DatabaseStats, FileBytesAreTheFileAndItsWriteAheadLog) {
  TempDir dir;
  const std::string path = dir.file("size.db");
  auto backend = open_backend(path);
  ASSERT_TRUE(backend);
  const std::string value(10000, 'x');
  AtomicWrite w;
  w.mutations.push_back(set_m("k", raw(value)));
  commit(*backend, w);
  const auto file = std::filesystem::file_size(path);
  const auto wal = std::filesystem::file_size(path + "-wal");
  // Without a filled log, the sum below would not show that the log is counted.
  ASSERT_GT(wal, 10000u);  // the write is still in the log
  auto stats = backend->stats(0);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats.value().file_bytes, static_cast<int64_t>(file + wal));
}

TEST(DatabaseStats, InMemoryDatabaseHasNoFileBytes) {
  auto backend = open_backend(":memory:", true);
  ASSERT_TRUE(backend);
  AtomicWrite w;
  w.mutations.push_back(set_m("k", raw("v")));
  commit(*backend, w);
  auto stats = backend->stats(0);
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats.value().entries, 1);
  EXPECT_EQ(stats.value().file_bytes, 0);
}

TEST(DatabaseStats, UnmigratedFileFailsWithSqlitesMessage) {
  TempDir dir;
  // Opened this way the file gets no tables, so the first query of stats, the count over kv, is
  // the one that fails.
  auto backend = open_backend(dir.file("blank.db"), false, /*primary=*/false);
  ASSERT_TRUE(backend);
  auto stats = backend->stats(0);
  ASSERT_FALSE(stats.ok());
  EXPECT_EQ(stats.error().message(), "no such table: kv");
}

}  // namespace
}  // namespace kv
