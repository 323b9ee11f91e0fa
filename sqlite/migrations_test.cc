/*
 * Opens databases in different starting states and checks which schema, version and rows the
 * migration leaves. The upgrade cases first write the old state through a raw connection and close
 * it, then create a backend on the same path, since creating the backend is what runs the
 * migration; text dumps of sqlite_schema and migration_state give the result. Where creation has
 * to fail, connection and backend are made by hand so that the error can be read, and a fresh raw
 * connection shows that nothing was added. The last case forks two processes that race to migrate
 * one new file.
 */
#include "sqlite/migrations.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sqlite/backend.h"
#include "sqlite/storage_test_support.h"

namespace kv {
namespace {

using testing::dump;
using testing::exec;
using testing::open_backend;
using testing::RawDb;
using testing::TempDir;

// Sorting by name makes the dump independent of creation order. The sql column holds the statement
// text, so even a changed space in a migration shows up.
const char* kSchemaQuery = "select type, name, tbl_name, sql from sqlite_schema order by name";

// The schema of a current database as SQLite stores it (the migration
// texts, with the columns added by migration 3 appended by SQLite).
const char* kCurrentSchema = R"(table|data_version|data_version|CREATE TABLE data_version (
  k integer primary key,
  version integer not null
, seq integer not null default 0)
table|kv|kv|CREATE TABLE kv (
  k blob primary key,
  v blob not null,
  v_encoding integer not null,
  version integer not null
, seq integer not null default 0, expiration_ms integer not null default -1) without rowid
index|kv_expiration_ms_idx|kv|CREATE INDEX kv_expiration_ms_idx on kv (expiration_ms)
table|migration_state|migration_state|CREATE TABLE migration_state(
  k integer not null primary key,
  version integer not null
)
table|queue|queue|CREATE TABLE queue (
  ts integer not null,
  id text not null,
  data blob not null,
  backoff_schedule text not null,
  keys_if_undelivered blob not null,

  primary key (ts, id)
)
table|queue_running|queue_running|CREATE TABLE queue_running(
  deadline integer not null,
  id text not null,
  data blob not null,
  backoff_schedule text not null,
  keys_if_undelivered blob not null,

  primary key (deadline, id)
)
index|sqlite_autoindex_queue_1|queue|NULL
index|sqlite_autoindex_queue_running_1|queue_running|NULL)";

// A file as the first release left it: migration 1 applied, one key.
const char* kVersion1Fixture = R"(
create table migration_state(
  k integer not null primary key,
  version integer not null
);
insert into migration_state values (0, 1);
create table data_version (
  k integer primary key,
  version integer not null
);
insert into data_version (k, version) values (0, 12);
create table kv (
  k blob primary key,
  v blob not null,
  v_encoding integer not null,
  version integer not null
) without rowid;
insert into kv values (x'61', x'01', 3, 12);
)";

// Fits only a database without further tables or indexes. "0|3" also proves that the three version
// writes replaced one row instead of adding rows.
void expect_current(sqlite3* db) {
  EXPECT_EQ(dump(db, kSchemaQuery), kCurrentSchema);
  EXPECT_EQ(dump(db, "select k, version from migration_state"), "0|3");
}

TEST(Migrate, NewFileGetsTheCurrentSchema) {
  TempDir dir;
  auto backend = open_backend(dir.file("new.db"));
  ASSERT_TRUE(backend);
  EXPECT_FALSE(backend->readonly());
  expect_current(backend->db());
  // Migration 1 inserts this row with k and version 0; seq gets its 0 from the column default of
  // migration 3.
  EXPECT_EQ(dump(backend->db(), "select k, version, seq from data_version"), "0|0|0");
  EXPECT_EQ(dump(backend->db(), "select (select count(*) from kv) + (select count(*) from queue) + "
                                "(select count(*) from queue_running)"),
            "0");
  EXPECT_EQ(dump(backend->db(), "pragma journal_mode"), "wal");
}

// A new in-memory database, by either of its names, starts from a copy of
// a migrated one: the same schema and rows as a migrated file, and no
// state shared with the template or with other in-memory databases.
TEST(Migrate, NewInMemoryDatabaseIsACopyOfAMigratedOne) {
  for (const bool flag : {true, false}) {
    SCOPED_TRACE(flag ? "memory flag" : "\":memory:\"");
    auto first = open_backend(":memory:", flag);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->readonly());
    expect_current(first->db());
    EXPECT_EQ(dump(first->db(), "select k, version, seq from data_version"), "0|0|0");
    EXPECT_EQ(dump(first->db(), "pragma integrity_check"), "ok");
    // These writes happen before the second open, while the first database is still alive, so
    // state shared between them or through the template would show below as a count or version of
    // 1.
    exec(first->db(), "insert into kv (k, v, v_encoding, version) values (x'61', x'01', 3, 1)");
    exec(first->db(), "update data_version set version = 1");

    auto second = open_backend(":memory:", flag);
    ASSERT_TRUE(second);
    EXPECT_EQ(dump(second->db(), "select count(*) from kv"), "0");
    EXPECT_EQ(dump(second->db(), "select version from data_version"), "0");
  }
}

// The copy goes only into a database nobody else can see: a name that
// reaches a shared in-memory database is migrated as a file is, and a
// second connection to it keeps what the first wrote.
TEST(Migrate, SharedInMemoryDatabaseIsNotOverwritten) {
  const std::string name = "file:/migrations-test-shared?vfs=memdb";
  auto first = open_backend(name);
  ASSERT_TRUE(first);
  exec(first->db(), "insert into kv (k, v, v_encoding, version) values (x'61', x'01', 3, 1)");
  // The first connection has to stay open here: a shared memdb database disappears when its last
  // connection closes.
  auto second = open_backend(name);
  ASSERT_TRUE(second);
  EXPECT_EQ(dump(second->db(), "select hex(k) from kv"), "61");
  EXPECT_EQ(dump(second->db(), "select k, version from migration_state"), "0|3");
}

TEST(Migrate, FromVersion1AppliesMigrations2And3) {
  TempDir dir;
  const std::string path = dir.file("v1.db");
  {
    RawDb raw(path);
    exec(raw.db, kVersion1Fixture);
  }
  auto backend = open_backend(path);
  ASSERT_TRUE(backend);
  // The table texts of the fixture are the ones migration 1 writes, so the
  // result is exactly a current schema.
  EXPECT_EQ(dump(backend->db(), "select k, version from migration_state"), "0|3");
  // The old row keeps its value and version 12; the two added columns show their defaults, seq 0
  // and expiration_ms -1.
  EXPECT_EQ(dump(backend->db(), "select k, v, v_encoding, version, seq, expiration_ms from kv"),
            "x'61'|x'01'|3|12|0|-1");
  EXPECT_EQ(dump(backend->db(), "select k, version, seq from data_version"), "0|12|0");
  EXPECT_EQ(dump(backend->db(), "select name from sqlite_schema where type = 'table' order by name"),
            "data_version\nkv\nmigration_state\nqueue\nqueue_running");
  EXPECT_EQ(dump(backend->db(), "select count(*) from sqlite_schema where name = 'kv_expiration_ms_idx'"),
            "1");
}

TEST(Migrate, StoredVersion0RunsEveryMigration) {
  TempDir dir;
  const std::string path = dir.file("v0.db");
  {
    RawDb raw(path);
    // The line breaks and spaces must match the migration's own table text: "create table if not
    // exists" leaves this table as it is, and expect_current compares its stored text.
    exec(raw.db, "create table migration_state(\n  k integer not null primary key,\n"
                 "  version integer not null\n);\ninsert into migration_state values (0, 0);");
  }
  auto backend = open_backend(path);
  ASSERT_TRUE(backend);
  expect_current(backend->db());
}

TEST(Migrate, CurrentOrFutureVersionIsLeftAlone) {
  // 3 is the newest known version and 7 lies beyond it. For both, the loop over versions 1 to 3
  // skips every migration.
  for (int version : {3, 7}) {
    SCOPED_TRACE(version);
    TempDir dir;
    const std::string path = dir.file("v.db");
    std::string before;
    {
      RawDb raw(path);
      // There is no kv table despite the stored version, so an unchanged schema shows that the
      // version alone decides what runs.
      exec(raw.db, "create table migration_state(k integer not null primary key, version integer "
                   "not null); insert into migration_state values (0, " +
                       std::to_string(version) + "); create table other(x);");
      before = dump(raw.db, kSchemaQuery);
    }
    auto backend = open_backend(path);
    ASSERT_TRUE(backend);
    EXPECT_EQ(dump(backend->db(), kSchemaQuery), before);
    EXPECT_EQ(dump(backend->db(), "select version from migration_state"), std::to_string(version));
  }
}

TEST(Migrate, BadStoredVersionFailsAndChangesNothing) {
  // -1 is an integer but below 0; 'three' and 2.5 are stored as text and real, so the type check
  // rejects them.
  for (const char* bad : {"-1", "'three'", "2.5"}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    const std::string path = dir.file("bad.db");
    {
      RawDb raw(path);
      // The version column has no declared type, so SQLite stores each value in the class it was
      // written with.
      exec(raw.db, std::string("create table migration_state(k integer not null primary key, "
                               "version not null); insert into migration_state values (0, ") +
                       bad + ");");
    }
    auto conn = open_connection(path, kOpenFlags);
    ASSERT_TRUE(conn.ok());
    auto backend = SqliteBackend::create(std::move(conn).value(), ChangeNotifier::create(), EngineRole::Primary);
    ASSERT_FALSE(backend.ok());
    EXPECT_EQ(backend.error().kind(), StorageError::Kind::EngineError);
    EXPECT_EQ(backend.error().message(),
              "Invalid schema version in migration_state: expected an integer of 0 or more");
    RawDb raw(path);
    EXPECT_EQ(dump(raw.db, "select name from sqlite_schema"), "migration_state");
  }
}

// The clash comes midway: migration_state and data_version have already been created in the
// transaction when "create table kv" fails, so the final check has something to find if the
// rollback is incomplete.
TEST(Migrate, FailingMigrationIsRolledBackWhole) {
  TempDir dir;
  const std::string path = dir.file("clash.db");
  {
    RawDb raw(path);
    exec(raw.db, "create table kv(x)");  // migration 1 cannot create its kv
  }
  auto conn = open_connection(path, kOpenFlags);
  ASSERT_TRUE(conn.ok());
  auto backend = SqliteBackend::create(std::move(conn).value(), ChangeNotifier::create(), EngineRole::Primary);
  ASSERT_FALSE(backend.ok());
  EXPECT_EQ(backend.error().message(), "table kv already exists");
  EXPECT_EQ(backend.error().causes().at(0), "Error code 1: SQL error or missing database");
  RawDb raw(path);
  EXPECT_EQ(dump(raw.db, "select name from sqlite_schema"), "kv");  // not even migration_state
}

// Here the first database is closed before the second opens. The commit at the end of each pass
// leaves data that the next pass would notice if anything outlived the close.
TEST(Migrate, InMemoryDatabaseStartsCurrentAtEveryOpen) {
  for (int i = 0; i < 2; ++i) {
    auto backend = open_backend(":memory:", /*in_memory=*/true);
    ASSERT_TRUE(backend);
    expect_current(backend->db());
    EXPECT_EQ(dump(backend->db(), "select version from data_version"), "0");
    AtomicWrite w;
    w.mutations.push_back(testing::set_m("k", testing::raw("v")));
    testing::commit(*backend, w);
  }
}

// Two processes open the same new file at the same moment; each migration
// is applied once (a second run of migration 1 would fail on its tables).
TEST(Migrate, TwoProcessesMigrateANewFileOnce) {
  // The overlap of the two opens depends on scheduling, so the race is repeated on a new file each
  // round.
  for (int round = 0; round < 30; ++round) {
    TempDir dir;
    const std::string path = dir.file("shared.db");
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // A pipe reports its end only when every write end is closed. A child that kept its own
        // copy open would wait for itself forever.
        close(gate[1]);
        char byte;
        (void)!read(gate[0], &byte, 1);  // returns when the parent closes the pipe
        auto conn = open_connection(path, kOpenFlags);
        if (!conn.ok()) _exit(2);
        auto backend = SqliteBackend::create(std::move(conn).value(), ChangeNotifier::create(), EngineRole::Primary);
        if (!backend.ok()) std::fprintf(stderr, "child: %s\n", backend.error().message().c_str());
        // _exit leaves without running destructors or returning into the test runner, so the child
        // neither removes the directory the parent still uses nor carries on with the remaining
        // tests.
        _exit(backend.ok() ? 0 : 1);
      }
      children.push_back(pid);
    }
    close(gate[0]);
    // Closing the parent's write end, the last one once the children have closed theirs, releases
    // both children together.
    close(gate[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // Exit status 2 means the connection didn't open, 1 that creating the backend failed; a
      // child killed by a signal fails the WIFEXITED half.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    RawDb raw(path);
    expect_current(raw.db);
    EXPECT_EQ(dump(raw.db, "select k, version, seq from data_version"), "0|0|0");
  }
}

}  // namespace
}  // namespace kv
