// Atomic writes over SQLite: a batch of writes in one transaction, each
// write's effects (write_rules.h) in a savepoint of its own.

#include <sqlite3.h>


#include "sqlite/backend.h"
#include "sqlite/queue.h"
#include "engine/queue_json.h"

namespace kv {

namespace {

constexpr std::string_view kCheckVersion = "select version from kv where k = ?";
// Raises and returns the version in one statement. Used when no batch version is active; within a
// batch kReadVersion and kStoreVersion take its place.
constexpr std::string_view kRaiseVersion =
    "update data_version set version = version + ? where k = 0 returning version";
constexpr std::string_view kReadVersion = "select version from data_version where k = 0";
constexpr std::string_view kStoreVersion = "update data_version set version = ? where k = 0";
// Named parameters are numbered in order of first appearance: :k 1, :v 2,
// :v_encoding 3, :version 4, :expiration_ms 5.
constexpr std::string_view kUpsert =
    "insert into kv (k, v, v_encoding, version, expiration_ms) values (:k, :v, :v_encoding, "
    ":version, :expiration_ms) on conflict(k) do update set v = :v, v_encoding = :v_encoding, "
    "version = :version, expiration_ms = :expiration_ms";
constexpr std::string_view kDelete = "delete from kv where k = ?";
constexpr std::string_view kReadValue = "select v, v_encoding from kv where k = ?";

}  // namespace

std::vector<WriteEntry> SqliteBackend::atomic_write_batched(std::span<const AtomicWrite> writes,
                                                            bool* transaction_failed) {
  if (transaction_failed) *transaction_failed = false;
  if (readonly_) return refused_writes(writes.size());
  std::vector<WriteEntry> entries;
  entries.reserve(writes.size());
  if (writes.empty()) return entries;

  // The write lock is taken when the transaction begins: the checks then
  // read the data as it is at the batch's commit, and a lock held by
  // another connection is waited for at the begin, where a busy failure
  // retries the whole batch.
  auto batch = run_write_batch(writes, [&](const AtomicWrite& write) { return apply_write(write); });

  if (!batch.ok()) {
    if (transaction_failed) *transaction_failed = true;
    entries.emplace_back(Err{std::move(batch).error()});
    for (size_t i = 1; i < writes.size(); ++i) {
      entries.emplace_back(Err{StorageError::generic("Error", "batch transaction failed")});
    }
    return entries;
  }
  entries = std::move(batch).value();
  announce_commits(notifier_.get(), writes, entries);
  return entries;
}

Result<std::optional<Versionstamp>, StorageError> SqliteBackend::apply_write(const AtomicWrite& write) {
  TRY(bool hold, checks_hold(*this, write.checks));
  if (!hold) return std::optional<Versionstamp>();  // checks only read: nothing to undo

  // Everything the write changes happens inside its savepoint, so an error
  // part-way undoes the version increment and the earlier mutations and
  // enqueues, while the other writes of the batch still commit; a write
  // that cannot be undone gives up the whole batch rather than commit part
  // of itself.
  TRY(Versionstamp versionstamp,
      in_savepoint([&] { return apply_effects(*this, write, version_step(rng_), id_random_); }));
  return std::optional<Versionstamp>(versionstamp);
}

Result<std::optional<uint64_t>, StorageError> SqliteBackend::stored_version(std::string_view key) {
  TRY(CachedStatement stmt, statements_.get(kCheckVersion));
  TRY_VOID(stmt.bind_blob(1, key));
  TRY(bool row, stmt.step());
  if (!row) return std::optional<uint64_t>();
  return std::optional<uint64_t>(static_cast<uint64_t>(stmt.column_int64(0)));
}

Result<uint64_t, StorageError> SqliteBackend::raise_version(uint64_t step) {
  TRY(int64_t version, raise_data_version_by(static_cast<int64_t>(step)));
  return static_cast<uint64_t>(version);
}

Result<void, StorageError> SqliteBackend::put(std::string_view key, const EncodedValue& value, uint64_t version,
                                              int64_t expiration_ms) {
  return upsert(key, value, static_cast<int64_t>(version), expiration_ms);
}

Result<void, StorageError> SqliteBackend::remove(std::string_view key) {
  TRY(CachedStatement stmt, statements_.get(kDelete));
  TRY_VOID(stmt.bind_blob(1, key));
  return stmt.run();
}

Result<int64_t, StorageError> SqliteBackend::raise_data_version() {
  return raise_data_version_by(static_cast<int64_t>(version_step(rng_)));
}

Result<int64_t, StorageError> SqliteBackend::raise_data_version_by(int64_t increment) {
  if (batch_version_.active) return batch_version_.current += increment;
  TRY(CachedStatement stmt, statements_.get(kRaiseVersion));
  TRY_VOID(stmt.bind_int64(1, increment));
  TRY(bool row, stmt.step());
  if (!row) return Err{StorageError::engine("Query returned no rows")};
  return stmt.column_int64(0);
}

Result<void, StorageError> SqliteBackend::begin_batch_version() {
  TRY(CachedStatement stmt, statements_.get(kReadVersion));
  TRY(bool row, stmt.step());
  if (!row) return Err{StorageError::engine("Query returned no rows")};
  batch_version_.stored = batch_version_.current = stmt.column_int64(0);
  return {};
}

Result<void, StorageError> SqliteBackend::store_batch_version() {
  if (!in_transaction() || batch_version_.current == batch_version_.stored) return {};
  TRY(CachedStatement stmt, statements_.get(kStoreVersion));
  TRY_VOID(stmt.bind_int64(1, batch_version_.current));
  TRY_VOID(stmt.run());
  if (sqlite3_changes(db()) != 1) {
    return Err{StorageError::engine("Storing the data version did not change exactly one row")};
  }
  return {};
}

Result<void, StorageError> SqliteBackend::upsert(std::string_view key,
                                                       const EncodedValue& value, int64_t version,
                                                       int64_t expiration) {
  TRY(CachedStatement stmt, statements_.get(kUpsert));
  TRY_VOID(stmt.bind_blob(1, key));
  TRY_VOID(stmt.bind_blob(2, value.data));
  TRY_VOID(stmt.bind_int64(3, static_cast<int64_t>(value.encoding)));
  TRY_VOID(stmt.bind_int64(4, version));
  TRY_VOID(stmt.bind_int64(5, expiration));
  TRY_VOID(stmt.run());
  if (sqlite3_changes(db()) != 1) {
    return Err{StorageError::engine("The upsert did not change exactly one row")};
  }
  return {};
}

Result<std::optional<StoredValue>, StorageError> SqliteBackend::stored_value(
    std::string_view key) {
  TRY(CachedStatement stmt, statements_.get(kReadValue));
  TRY_VOID(stmt.bind_blob(1, key));
  TRY(bool row, stmt.step());
  if (!row) return std::optional<StoredValue>();
  return std::optional<StoredValue>(StoredValue{std::string(stmt.column_blob(0)), stmt.column_int64(1)});
}

Result<void, StorageError> SqliteBackend::enqueue(const Enqueue& e, const std::string& id,
                                                  std::span<const uint32_t> backoff_schedule) {
  const std::string schedule = backoff_schedule_json(backoff_schedule);
  const std::string keys = keys_if_undelivered_json(e.keys_if_undelivered);
  TRY(CachedStatement stmt, statements_.get(kInsertQueueRow));
  TRY_VOID(stmt.bind_int64(1, e.deadline.ms));
  TRY_VOID(stmt.bind_text(2, id));
  TRY_VOID(stmt.bind_blob(3, e.payload));
  TRY_VOID(stmt.bind_text(4, schedule));
  TRY_VOID(stmt.bind_text(5, keys));
  TRY_VOID(stmt.run());
  if (sqlite3_changes(db()) != 1) {
    return Err{StorageError::engine("The enqueue did not insert exactly one row")};
  }
  return {};
}

}  // namespace kv
