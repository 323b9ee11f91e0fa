// The rules of an atomic write, the same in every storage engine: its
// checks, the version step, the six mutation kinds, its enqueues (with
// their ids and default schedule), and what is announced once the batch
// has committed. An engine supplies a WriteTarget over its own storage
// (SQLite: statements inside the write's savepoint; etcd: an overlay that
// becomes one transaction) and keeps to itself only how a batch is made
// atomic and durable.
//
// Thread-safety: stateless functions; the target is the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/change_notifier.h"
#include "engine/errors.h"
#include "engine/mutation_values.h"
#include "engine/storage_engine.h"
#include "proto/interface.h"
#include "proto/result.h"

namespace kv {

// What a write reads and changes, as one engine stores it. Reads see the
// effects of the batch's earlier writes and of this write's earlier
// mutations; what a failed write changed is undone by the engine (the
// shared step stops at the first error).
class WriteTarget {
 public:
  // The version stored under `key`, if any.
  virtual Result<std::optional<uint64_t>, StorageError> stored_version(std::string_view key) = 0;
  // The value stored under `key`, if any, as bytes and encoding number.
  virtual Result<std::optional<StoredValue>, StorageError> stored_value(std::string_view key) = 0;
  // Raises the database's version by `step` and answers the new version,
  // the write's own.
  virtual Result<uint64_t, StorageError> raise_version(uint64_t step) = 0;
  // Stores `value` under `key` with `version`; `expiration_ms` -1: none.
  virtual Result<void, StorageError> put(std::string_view key, const EncodedValue& value, uint64_t version,
                                         int64_t expiration_ms) = 0;
  virtual Result<void, StorageError> remove(std::string_view key) = 0;
  // Queues `message` under `id` with its delays (the default schedule
  // when the message names none).
  virtual Result<void, StorageError> enqueue(const Enqueue& message, const std::string& id,
                                             std::span<const uint32_t> backoff_schedule) = 0;

 protected:
  ~WriteTarget() = default;
};

// Where queue message ids come from: fills its span with random bytes,
// false when the source failed.
using RandomFill = bool (*)(std::span<uint8_t>);

inline constexpr int64_t kNoExpiry = -1;

// The step by which one write raises the version: drawn uniformly from 1
// to 9, so versionstamps grow but do not count the writes.
template <class Generator>
uint64_t version_step(Generator& generator) {
  return 1 + generator() % 9;
}

// Whether every check holds: a check with a versionstamp wants that
// version stored under its key, one without wants the key absent.
Result<bool, StorageError> checks_hold(WriteTarget& target, std::span<const Check> checks);

// Raises the version by `step`, then applies the write's mutations in
// order and its enqueues (ids from `id_random`); answers the write's
// versionstamp. Stops at the first error, leaving the undoing to the
// engine.
Result<Versionstamp, StorageError> apply_effects(WriteTarget& target, const AtomicWrite& write, uint64_t step,
                                                 RandomFill id_random);

// Every write refused: the answer of an engine that cannot write.
std::vector<WriteEntry> refused_writes(size_t count);

// After the commit of `writes` with `entries`: wakes the queue once if a
// committed write enqueued, then notifies every key a committed write
// changed, with its versionstamp.
void announce_commits(ChangeNotifier* notifier, std::span<const AtomicWrite> writes,
                      std::span<const WriteEntry> entries);

}  // namespace kv
