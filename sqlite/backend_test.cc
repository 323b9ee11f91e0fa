/*
 * Exercises SqliteBackend against real SQLite databases: opening, read-only behaviour, snapshot
 * reads, corrupt rows and statement reuse. Several tests put rows in place with raw SQL through
 * db(), which allows chosen versions and broken values, then read them back through the backend
 * and compare text made by render. The SnapshotRead fixture gives each test its own in-memory
 * database, while tests that reopen a file or inspect its bytes work in a TempDir.
 */
#include "sqlite/backend.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "sqlite/storage_test_support.h"

namespace kv {
namespace {

using testing::commit;
using testing::dump;
using testing::exec;
using testing::open_backend;
using testing::raw;
using testing::RawDb;
using testing::set_m;
using testing::TempDir;

// Entries of a read, one line per range: "key=value@version key=..." with
// keys in hex and values as "b:hex", "v8:hex" or "u64:n".
std::string render(const SnapshotReadResult& r) {
  std::string out;
  for (const ReadRangeOutput& range : r.ranges) {
    // Testing `out` is enough to place separators, because even an empty range has added "-" by
    // the time the next one starts.
    if (!out.empty()) out += '\n';
    std::string line;
    for (const KvEntry& e : range.entries) {
      if (!line.empty()) line += ' ';
      line += testing::hex(e.key) + '=';
      if (auto* b = std::get_if<KvValue::Raw>(&e.value.v)) line += "b:" + testing::hex(b->data);
      if (auto* v = std::get_if<KvValue::V8>(&e.value.v)) line += "v8:" + testing::hex(v->data);
      if (auto* u = std::get_if<KvValue::U64>(&e.value.v)) line += "u64:" + std::to_string(u->value);
      line += '@' + std::to_string(testing::version_of(e.versionstamp));
    }
    // The "-" keeps one line per range: two empty ranges give "-\n-", not a string that looks like
    // no ranges at all.
    out += line.empty() ? "-" : line;
  }
  return out;
}

TEST(OpenConnection, MissingDirectoryFailsWithThePath) {
  auto conn = open_connection("/nonexistent-dir/x.db", kOpenFlags);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().kind(), StorageError::Kind::EngineError);
  EXPECT_EQ(conn.error().message(), "unable to open database file: /nonexistent-dir/x.db");
  // 14 is SQLITE_CANTOPEN, the code for which open_connection adds the path to the message.
  EXPECT_EQ(conn.error().causes(),
            std::vector<std::string>{"Error code 14: Unable to open the database file"});
  EXPECT_EQ(conn.error().class_name(), "TypeError");
}

TEST(SqliteBackend, NonPrimaryConnectionIsReadOnlyAndDoesNotMigrate) {
  TempDir dir;
  const std::string path = dir.file("second.db");
  auto backend = open_backend(path, false, /*primary=*/false);
  ASSERT_TRUE(backend);
  EXPECT_TRUE(backend->readonly());
  EXPECT_EQ(dump(backend->db(), "select count(*) from sqlite_schema"), "0");
  // "delete" is SQLite's default rollback journal. A writable primary would have switched the file
  // to WAL, so this shows that opening left the journal mode alone.
  EXPECT_EQ(dump(backend->db(), "pragma journal_mode"), "delete");
  // A never-migrated file has no tables to read.
  auto read = backend->snapshot_read({});
  ASSERT_FALSE(read.ok());
  // Even a read of no ranges fails, since it still has to fetch the version it reports.
  EXPECT_EQ(read.error().message(), "no such table: data_version");
}

TEST(SqliteBackend, ReadOnlyFileRefusesEveryWriteAndStaysUntouched) {
  TempDir dir;
  const std::string path = dir.file("ro.db");
  {
    // The writer lives in its own block so that it closes before the bytes are read. Closing the
    // last connection moves the write-ahead log into the main file; until then the write could be
    // missing from it.
    auto writer = open_backend(path);
    AtomicWrite w;
    w.mutations.push_back(set_m("a", raw("1")));
    commit(*writer, w);
  }
  const std::string before = testing::read_file_bytes(path);
  auto backend = open_backend("file:" + path + "?mode=ro");
  ASSERT_TRUE(backend);
  // The role is the same as the writer's above, so it is the read-only file that makes this
  // backend readonly.
  EXPECT_TRUE(backend->readonly());

  // One write with a mutation, one empty, and one whose check would fail because "a" exists. All
  // three must give the same WriteDisabled error, so the refusal comes before checks are looked
  // at.
  std::vector<AtomicWrite> writes(3);
  writes[0].mutations.push_back(set_m("b", raw("2")));
  writes[2].checks.push_back(Check{"a", std::nullopt});
  auto entries = backend->atomic_write_batched(writes);
  ASSERT_EQ(entries.size(), 3u);
  for (const WriteEntry& e : entries) {
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), StorageError::Kind::WriteDisabled);
    EXPECT_EQ(e.error().message(), "Can not write to a read-only database.");
  }
  auto read = backend->snapshot_read(std::vector<ReadRange>{{"", "\xff", 10, false}});
  ASSERT_TRUE(read.ok()) << read.error().message();
  // Compares only the 8 characters up to '@': the version after it is a random step from 1 to 9.
  EXPECT_EQ(render(*read).substr(0, 8), "61=b:31@");
  backend.reset();
  EXPECT_EQ(testing::read_file_bytes(path), before);
}

class SnapshotRead : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = open_backend(":memory:", true);
    ASSERT_TRUE(backend_);
  }
  // A failed read is recorded without ending the test, as ASSERT cannot be used in a function that
  // returns a value; the caller then sees an empty result.
  SnapshotReadResult read(std::vector<ReadRange> ranges) {
    auto r = backend_->snapshot_read(ranges);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? std::move(r).value() : SnapshotReadResult{};
  }
  std::unique_ptr<SqliteBackend> backend_;
};

TEST_F(SnapshotRead, NewDatabaseReadsEmptyAtVersionZero) {
  SnapshotReadResult r = read({{"", "\xff", 5, false}, {"a", "b", 1, true}});
  EXPECT_EQ(render(r), "-\n-");
  EXPECT_EQ(r.versionstamp, Versionstamp{});
  EXPECT_TRUE(read({}).ranges.empty());
}

TEST_F(SnapshotRead, RangesOrderReverseAndLimit) {
  // Keys 61, 61 00, 62 and 63, stored directly with chosen versions.
  exec(backend_->db(),
       "insert into kv (k, v, v_encoding, version) values "
       "(x'61', x'01', 3, 1), (x'6100', x'0102', 1, 2), (x'62', x'0700000000000000', 2, 3),"
       "(x'63', x'', 3, 4); update data_version set version = 9");
  struct Case {
    std::vector<ReadRange> ranges;
    std::string expected;
  };
  // Of the encodings stored above, 3 renders as raw bytes, 1 as V8 data and 2 as a U64 held in 8
  // little-endian bytes, so 07 followed by seven zero bytes is 7.
  const std::vector<Case> cases = {
      // A proper prefix first; the end is exclusive.
      {{{"a", "b", 10, false}}, "61=b:01@1 6100=v8:0102@2"},
      {{{"a", "b", 10, true}}, "6100=v8:0102@2 61=b:01@1"},
      // limit 1 reversed: the greatest key below the end.
      {{{"a", "c", 1, true}}, "62=u64:7@3"},
      {{{"", "\xff", 2, false}}, "61=b:01@1 6100=v8:0102@2"},
      // Overlapping ranges both return their shared keys; an empty value.
      {{{"a", "c", 10, false}, {"b", "z", 10, false}},
       "61=b:01@1 6100=v8:0102@2 62=u64:7@3\n62=u64:7@3 63=b:@4"},
      // start not below end: nothing.
      {{{"b", "b", 10, false}, {"c", "a", 10, false}}, "-\n-"},
  };
  for (const Case& c : cases) {
    SnapshotReadResult r = read(c.ranges);
    EXPECT_EQ(render(r), c.expected);
    // The read reports the database's version, 9, and not the greatest version among the rows, 4.
    EXPECT_EQ(testing::version_of(r.versionstamp), 9u);
  }
}

TEST_F(SnapshotRead, WriteVersionstampIsTheReadVersionstamp) {
  AtomicWrite w;
  w.mutations.push_back(set_m("x", raw("1")));
  w.mutations.push_back(Mutation{"y", MutationSet{raw("2")}, UtcTimestamp{1}});  // long expired
  const Versionstamp v = commit(*backend_, w);
  SnapshotReadResult r = read({{"x", "z", 10, false}});
  EXPECT_EQ(r.versionstamp, v);
  // Both keys come back: a snapshot read does not filter out "y", although its expiry has passed.
  ASSERT_EQ(r.ranges[0].entries.size(), 2u);
  EXPECT_EQ(r.ranges[0].entries[0].versionstamp, v);
  EXPECT_EQ(r.ranges[0].entries[1].versionstamp, v);
}

TEST_F(SnapshotRead, CorruptStoredRowsGiveErrors) {
  struct Case {
    const char* row;  // k, v, v_encoding
    StorageError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"x'61', x'01', 9", StorageError::Kind::UnknownValueEncoding,
       "The value encoding 9 is unknown."},
      {"x'61', x'01', -1", StorageError::Kind::UnknownValueEncoding,
       "The value encoding -1 is unknown."},
      {"x'61', x'010203', 2", StorageError::Kind::EngineError,
       "Invalid U64 value: expected 8 bytes, found 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The cases share one database, so the previous row is deleted first and each error comes from
    // the row under test.
    exec(backend_->db(), "delete from kv; insert into kv (k, v, v_encoding, version) values (" +
                             std::string(c.row) + ", 1)");
    auto r = backend_->snapshot_read(std::vector<ReadRange>{{"", "\xff", 10, false}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    // Autocommit is on only outside a transaction. A read that left its transaction open after
    // failing would also break the next case.
    EXPECT_TRUE(sqlite3_get_autocommit(backend_->db()));  // rolled back
  }
  exec(backend_->db(), "delete from kv; delete from data_version");
  auto r = backend_->snapshot_read({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Query returned no rows");
}

// New `limit` values must not make SQLite re-prepare the cached statement.
TEST(SqliteBackend, StatementsAreNotRepreparedAcrossLimits) {
  TempDir dir;
  auto backend = open_backend(dir.file("reprepare.db"));
  ASSERT_TRUE(backend);
  auto round = [&](uint32_t limit) {
    for (bool reverse : {false, true}) {
      ASSERT_TRUE(backend->snapshot_read(std::vector<ReadRange>{{"a", "z", limit, reverse}}).ok());
    }
    AtomicWrite w;
    // Nothing ever writes "k" itself, only "k1", "k2" and so on, so this check passes in every
    // round.
    w.checks.push_back(Check{"k", std::nullopt});
    const std::string key = "k" + std::to_string(limit);
    w.mutations.push_back(set_m(key, raw("v")));
    w.mutations.push_back(testing::delete_m("k"));
    ASSERT_TRUE(backend->atomic_write_batched(std::span(&w, 1))[0].ok());
  };
  auto for_each_statement = [&](auto fn) {
    // Walks every statement prepared on the connection, whether or not the cache holds it; a null
    // start gives the first one.
    for (sqlite3_stmt* s = sqlite3_next_stmt(backend->db(), nullptr); s;
         s = sqlite3_next_stmt(backend->db(), s)) {
      fn(s);
    }
  };
  // The first round may re-prepare statements made before the migration
  // changed the schema; count from there.
  round(1);
  // The last argument, 1, resets each counter after reading it; the 0 used below reads without
  // resetting.
  for_each_statement([](sqlite3_stmt* s) { sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 1); });
  for (uint32_t limit : {2u, 7u, 1000u, 3u}) round(limit);
  int statements = 0;
  for_each_statement([&](sqlite3_stmt* s) {
    ++statements;
    EXPECT_EQ(sqlite3_stmt_status(s, SQLITE_STMTSTATUS_REPREPARE, 0), 0) << sqlite3_sql(s);
  });
  // Guards against an empty walk, in which the check for zero re-prepares would pass without
  // testing anything.
  EXPECT_GE(statements, 8);
  EXPECT_LE(backend->statements().size(), StatementCache::kCapacity);
}

}  // namespace
}  // namespace kv
