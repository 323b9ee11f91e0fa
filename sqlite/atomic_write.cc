// Atomic writes: checks, the version increment, the six mutation kinds and
// queue enqueues of each write, a batch of writes in one transaction.

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "sqlite/backend.h"
#include "sqlite/queue.h"
#include "engine/queue_json.h"
#include "engine/mutation_values.h"

namespace kv {

namespace {

constexpr std::string_view kCheckVersion = "select version from kv where k = ?";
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

constexpr int64_t kNoExpiry = -1;

int64_t expiration_ms(const Mutation& m) { return m.expire_at ? m.expire_at->ms : kNoExpiry; }

}  // namespace

std::vector<WriteEntry> SqliteBackend::atomic_write_batched(std::span<const AtomicWrite> writes,
                                                            bool* transaction_failed) {
  if (transaction_failed) *transaction_failed = false;
  std::vector<WriteEntry> entries;
  entries.reserve(writes.size());
  if (readonly_) {
    for (size_t i = 0; i < writes.size(); ++i) {
      entries.emplace_back(Err{StorageError::write_disabled()});
    }
    return entries;
  }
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
  auto& outcomes = *batch;

  if (notifier_) {
    bool enqueued = false;
    for (const auto& outcome : outcomes) enqueued |= outcome.ok() && outcome->enqueued;
    if (enqueued) notifier_->dequeue_signal().notify_one();
    for (size_t i = 0; i < writes.size(); ++i) {
      if (!outcomes[i].ok() || !outcomes[i]->commit) continue;
      for (const Mutation& m : writes[i].mutations) {
        notifier_->notify_key_changed(m.key, *outcomes[i]->commit);
      }
    }
  }
  for (auto& outcome : outcomes) {
    if (outcome.ok()) {
      entries.emplace_back(outcome->commit);
    } else {
      entries.emplace_back(Err{std::move(outcome).error()});
    }
  }
  return entries;
}

Result<SqliteBackend::WriteOutcome, StorageError> SqliteBackend::apply_write(
    const AtomicWrite& write) {
  TRY(bool hold, checks_hold(write.checks));
  if (!hold) return WriteOutcome{};  // checks only read: nothing to undo

  // Everything the write changes happens inside its savepoint, so an error
  // part-way undoes the version increment and the earlier mutations and
  // enqueues, while the other writes of the batch still commit; a write
  // that cannot be undone gives up the whole batch rather than commit part
  // of itself.
  TRY(Versionstamp versionstamp, in_savepoint([&] { return apply_effects(write); }));
  return WriteOutcome{versionstamp, !write.enqueues.empty()};
}

Result<bool, StorageError> SqliteBackend::checks_hold(std::span<const Check> checks) {
  for (const Check& check : checks) {
    TRY(CachedStatement stmt, statements_.get(kCheckVersion));
    TRY_VOID(stmt.bind_blob(1, check.key));
    TRY(bool row, stmt.step());
    if (row) {
      const auto stored = Versionstamp::from_version(static_cast<uint64_t>(stmt.column_int64(0)));
      if (!check.versionstamp || *check.versionstamp != stored) return false;
    } else if (check.versionstamp) {
      return false;
    }
  }
  return true;
}

Result<Versionstamp, StorageError> SqliteBackend::apply_effects(const AtomicWrite& write) {
  TRY(int64_t version, raise_data_version());
  const Versionstamp versionstamp = Versionstamp::from_version(static_cast<uint64_t>(version));
  for (const Mutation& m : write.mutations) {
    TRY_VOID(apply_mutation(m, version, versionstamp));
  }
  for (const Enqueue& e : write.enqueues) {
    TRY_VOID(enqueue(e));
  }
  return versionstamp;
}

Result<int64_t, StorageError> SqliteBackend::raise_data_version() {
  std::uniform_int_distribution<int64_t> increment(1, 9);
  return raise_data_version_by(increment(rng_));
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

Result<void, StorageError> SqliteBackend::apply_mutation(const Mutation& m, int64_t version,
                                                               const Versionstamp& versionstamp) {
  struct Visitor {
    SqliteBackend& self;
    const Mutation& m;
    int64_t version;
    const Versionstamp& versionstamp;

    Result<void, StorageError> operator()(const MutationSet& set) {
      return self.upsert(m.key, kv_value_to_encoded(set.value), version, expiration_ms(m));
    }
    Result<void, StorageError> operator()(const MutationDelete&) {
      TRY(CachedStatement stmt, self.statements_.get(kDelete));
      TRY_VOID(stmt.bind_blob(1, m.key));
      return stmt.run();
    }
    Result<void, StorageError> operator()(const MutationSetSuffixVersionstampedKey& set) {
      return self.upsert(versionstamped_key(m.key, versionstamp), kv_value_to_encoded(set.value),
                         version, expiration_ms(m));
    }
    Result<void, StorageError> operator()(const MutationSum& sum) {
      return self.apply_sum(m, sum, version);
    }
    Result<void, StorageError> operator()(const MutationMin& min) {
      return self.apply_min_max(m, min.value, true, version);
    }
    Result<void, StorageError> operator()(const MutationMax& max) {
      return self.apply_min_max(m, max.value, false, version);
    }
  };
  return std::visit(Visitor{*this, m, version, versionstamp}, m.kind);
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

Result<std::optional<StoredValue>, StorageError> SqliteBackend::read_stored(
    std::string_view key) {
  TRY(CachedStatement stmt, statements_.get(kReadValue));
  TRY_VOID(stmt.bind_blob(1, key));
  TRY(bool row, stmt.step());
  if (!row) return std::optional<StoredValue>();
  return std::optional<StoredValue>(StoredValue{std::string(stmt.column_blob(0)), stmt.column_int64(1)});
}

Result<void, StorageError> SqliteBackend::apply_min_max(const Mutation& m,
                                                              const KvValueView& value,
                                                              bool is_min, int64_t version) {
  TRY(std::optional<StoredValue> stored, read_stored(m.key));
  TRY(KvValue out, min_max_value(value, is_min, stored));
  return upsert(m.key, kv_value_to_encoded(out), version, kNoExpiry);
}

Result<void, StorageError> SqliteBackend::apply_sum(const Mutation& m, const MutationSum& sum,
                                                          int64_t version) {
  TRY(std::optional<StoredValue> stored, read_stored(m.key));
  TRY(KvValue out, summed_value(sum, stored));
  return upsert(m.key, kv_value_to_encoded(out), version, kNoExpiry);
}

Result<void, StorageError> SqliteBackend::enqueue(const Enqueue& e) {
  std::array<uint8_t, 16> id_bytes;
  if (!id_random_(id_bytes)) {
    return Err{StorageError::generic(
        "Error", "Failed to generate a queue message id: the operating system's random source failed",
        {std::strerror(errno)})};
  }
  const std::string id = format_uuid_v4(id_bytes);
  const std::string schedule =
      e.backoff_schedule ? backoff_schedule_json(*e.backoff_schedule)
                         : backoff_schedule_json(DEFAULT_BACKOFF_SCHEDULE);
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
