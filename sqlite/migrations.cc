#include "sqlite/migrations.h"

#include <sqlite3.h>

#include <string>

#include "sqlite/statement_cache.h"

namespace kv {

namespace {

// Each text starts and ends with a line break; they are stored verbatim in
// sqlite_schema, so they must not change.
constexpr const char* kMigrationStateTable = R"(
create table if not exists migration_state(
  k integer not null primary key,
  version integer not null
)
)";

constexpr const char* kMigrations[] = {
    // 1
    R"(
create table data_version (
  k integer primary key,
  version integer not null
);
insert into data_version (k, version) values (0, 0);
create table kv (
  k blob primary key,
  v blob not null,
  v_encoding integer not null,
  version integer not null
) without rowid;
)",
    // 2
    R"(
create table queue (
  ts integer not null,
  id text not null,
  data blob not null,
  backoff_schedule text not null,
  keys_if_undelivered blob not null,

  primary key (ts, id)
);
create table queue_running(
  deadline integer not null,
  id text not null,
  data blob not null,
  backoff_schedule text not null,
  keys_if_undelivered blob not null,

  primary key (deadline, id)
);
)",
    // 3
    R"(
alter table kv add column seq integer not null default 0;
alter table data_version add column seq integer not null default 0;
alter table kv add column expiration_ms integer not null default -1;
create index kv_expiration_ms_idx on kv (expiration_ms);
)",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

Result<void, StorageError> exec_batch(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Err{sqlite_failure(db, rc)};
  return {};
}

Result<int64_t, StorageError> stored_version(sqlite3* db) {
  TRY(CachedStatement stmt, prepare_once(db, "select version from migration_state where k = 0"));
  TRY(bool row, stmt.step());
  if (!row) return int64_t{0};
  if (stmt.column_type(0) != SQLITE_INTEGER || stmt.column_int64(0) < 0) {
    return Err{StorageError::engine(
        "Invalid schema version in migration_state: expected an integer of 0 or more")};
  }
  return stmt.column_int64(0);
}

Result<void, StorageError> migrate_unit(sqlite3* db) {
  TRY_VOID(exec_batch(db, kMigrationStateTable));
  TRY(int64_t version, stored_version(db));
  for (int64_t i = 1; i <= kSchemaVersion; ++i) {
    if (i <= version) continue;
    TRY_VOID(exec_batch(db, kMigrations[i - 1]));
    TRY(CachedStatement set,
        prepare_once(db, "replace into migration_state (k, version) values(?, ?)"));
    TRY_VOID(set.bind_int64(1, 0));
    TRY_VOID(set.bind_int64(2, i));
    TRY_VOID(set.run());
  }
  return {};
}

}  // namespace

// Deferred, unlike the writes: opening a file whose schema is current then
// only reads, and never waits behind other connections' writers (open runs
// on the JavaScript thread). A new file's first statement creates a table,
// so there the write lock is taken by the transaction's first statement,
// where the busy handler waits for it as it would at "BEGIN IMMEDIATE". An
// older file's upgrade that finds the lock taken fails busy and is
// repeated whole; the repetition sees what the other connection committed.
Result<void, StorageError> migrate(TransactionControl& tx) {
  return run_transaction(tx, [&] { return migrate_unit(tx.db()); });
}

}  // namespace kv
