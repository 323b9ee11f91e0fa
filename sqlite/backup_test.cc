// The online backup's steps and the paged export, on real files.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "sqlite/backend.h"
#include "sqlite/storage_test_support.h"

namespace kv::testing {
namespace {

// `rows` entries of 1,000 bytes, committed through another connection.
void fill(const std::string& path, int rows, int from = 0) {
  RawDb raw(path);
  // One transaction makes the whole call a single commit; otherwise each insert would commit by
  // itself.
  exec(raw.db, "begin");
  // Keys are unique, so calls on one file need ranges that don't overlap: fill(db, 2000) takes
  // key0 to key1999.
  for (int i = from; i < from + rows; ++i) {
    exec(raw.db, "insert into kv (k, v, v_encoding, version) values (cast('key" + std::to_string(i) +
                     "' as blob), randomblob(1000), 3, 1)");
  }
  exec(raw.db, "commit");
}

TEST(Backup, FinishesWhileAnotherConnectionCommitsBetweenEverySteps) {
  TempDir dir;
  const std::string db = dir.file("db.sqlite");
  auto backend = open_backend(db);
  ASSERT_TRUE(backend);
  fill(db, 2000);
  const std::string copy = dir.file("copy.db");
  int steps = 0;
  int64_t remaining = -1;
  while (remaining != 0) {
    // At most 29 steps may run. At 10 pages each they would cover 290 pages, fewer than the 400
    // required below, so the loop ends in time only if the backend copies more than the requested
    // pages in some step.
    ASSERT_LT(++steps, 30) << "the copy keeps starting over";
    auto step = backend->backup_step(copy, 10);
    ASSERT_TRUE(step.ok()) << step.error().message();
    remaining = step.value().remaining_pages;
    ASSERT_GT(step.value().total_pages, 400);
    fill(db, 1, 10000 + steps);  // restarts the copy at its next step
  }
  RawDb raw(copy);
  EXPECT_EQ(dump(raw.db, "pragma integrity_check"), "ok");
  // Every commit before the last step, at least.
  const std::string rows = dump(raw.db, "select count(*) from kv");
  // The exact count isn't fixed: the loop commits one more row after the step that reported 0
  // remaining, so the copy can lack rows the source has.
  EXPECT_GE(std::stoi(rows), 2000) << rows;
  EXPECT_FALSE(std::filesystem::exists(copy + "-journal"));
}

TEST(Backup, RefusesASecondFileAndReportsAFileItCannotWrite) {
  TempDir dir;
  const std::string db = dir.file("db.sqlite");
  auto backend = open_backend(db);
  ASSERT_TRUE(backend);
  fill(db, 500);
  // One page of a 500-row file leaves the copy unfinished, which the refusal below depends on.
  ASSERT_TRUE(backend->backup_step(dir.file("one.db"), 1).ok());
  auto other = backend->backup_step(dir.file("two.db"), 1);
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().message().find("one.db' is under way"), std::string::npos) << other.error().message();
  // A step of 0 pages gives up the copy under way. Without it the next call would be refused
  // because of one.db and never reach its own path.
  ASSERT_TRUE(backend->backup_step(dir.file("one.db"), 0).ok());  // abandoned
  auto missing = backend->backup_step(dir.file("no/such/dir.db"), 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("backup to '" + dir.file("no/such/dir.db") + "' failed"),
            std::string::npos)
      << missing.error().message();
  // The engine is free for another backup after either.
  auto again = backend->backup_step(dir.file("three.db"), -1);
  // A step of -1 copies every remaining page at once, so this single call has to finish the copy.
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again.value().remaining_pages, 0);
}

// A cursor for the start of `section`, `limit` a page.
ExportCursor start(ExportSection section, size_t limit) {
  ExportCursor c;
  c.section = section;
  c.limit = limit;
  // 1234 equals no instant stored by the test below, so a due_ms of 1234 can only come from the
  // cursor.
  c.now_ms = 1234;
  return c;
}

TEST(ExportPage, PagesThroughEntriesQueuedAndRunningMessages) {
  TempDir dir;
  const std::string db = dir.file("db.sqlite");
  auto backend = open_backend(db);
  ASSERT_TRUE(backend);
  {
    RawDb raw(db);
    // (5, 'b') goes in before (5, 'a') so that the order read back has to come from the primary
    // key, not from insertion. Their equal instants leave the id to decide where the next page
    // starts.
    exec(raw.db,
         "insert into kv (k, v, v_encoding, version, expiration_ms) values "
         "(x'01', x'aa', 3, 1, -1), (x'02', x'bb', 1, 1, 77), (x'03', x'cc', 3, 1, -1);"
         "insert into queue (ts, id, data, backoff_schedule, keys_if_undelivered) values "
         "(5, 'b', x'10', '[1,2]', '[[102]]'), (5, 'a', x'11', '[]', '');"
         "insert into queue_running (deadline, id, data, backoff_schedule, keys_if_undelivered) values "
         "(99, 'c', x'12', '[3]', '');");
  }
    // Three entries at 2 a page: the first page is full and reports more, the second holds one
    // entry and ends the section.
    ExportCursor cursor = start(ExportSection::Entries, 2);
  auto first = backend->export_page(cursor);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first.value().entries.size(), 2u);
  EXPECT_TRUE(first.value().more);
  EXPECT_EQ(first.value().entries[1].expire_ms, 77);
  EXPECT_EQ(first.value().entries[1].encoding, 1);
  cursor.after = first.value().next;
  auto second = backend->export_page(cursor);
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second.value().entries.size(), 1u);
  EXPECT_EQ(second.value().entries[0].key, "\x03");
  EXPECT_FALSE(second.value().more);

  cursor = start(ExportSection::Queued, 1);
  auto queued = backend->export_page(cursor);
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued.value().messages.size(), 1u);
  EXPECT_EQ(queued.value().messages[0].payload, "\x11");  // (5, 'a') before (5, 'b')
  cursor.after = queued.value().next;
  queued = backend->export_page(cursor);
  ASSERT_TRUE(queued.ok());
  ASSERT_EQ(queued.value().messages.size(), 1u);
  const ExportedMessage& b = queued.value().messages[0];
  EXPECT_EQ(b.due_ms, 5);
  EXPECT_EQ(b.delays_ms, (std::vector<uint64_t>{1, 2}));
  // The stored [[102]] is a list of one key given as its bytes; 102 is ASCII for f.
  EXPECT_EQ(b.fallback_keys, (std::vector<std::string>{"f"}));

  auto running = backend->export_page(start(ExportSection::Running, 10));
  ASSERT_TRUE(running.ok());
  ASSERT_EQ(running.value().messages.size(), 1u);
  EXPECT_EQ(running.value().messages[0].due_ms, 1234);  // being handled: due now
  EXPECT_EQ(running.value().messages[0].delays_ms, (std::vector<uint64_t>{3}));
}

}  // namespace
}  // namespace kv::testing
