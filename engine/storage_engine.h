// StorageEngine: what the database service asks of the storage below it.
//
// One engine object serves one worker of a service: it is used by that
// worker's thread only, for its whole life, and is closed by its
// destruction. Every operation is atomic on its own (one transaction of
// the storage); effects outside the storage (notifications through
// notifier(), the queue's wake-up signal) happen only after the storage
// has committed.
//
// `now_ms` arguments are the wall clock in milliseconds since the Unix
// epoch, read once by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/change_notifier.h"
#include "engine/errors.h"
#include "proto/interface.h"
#include "proto/result.h"

namespace kv {

// A dequeued message holds its lease this long; keepalive renews it.
inline constexpr int64_t QUEUE_LEASE_MS = 5000;
// An engine hands out messages only while fewer than this many are running.
inline constexpr size_t MAX_RUNNING_MESSAGES = 100;

struct SnapshotReadResult {
  std::vector<ReadRangeOutput> ranges;  // one per input range, in order
  Versionstamp versionstamp;            // of the state the read saw
};

// Receives the entries of a snapshot read while the read steps through
// them: the views given to entry() point into the engine's own buffers and
// are valid only during that call, so a receiver that keeps them copies
// them, once, to where they are going.
class ReadSink {
 public:
  virtual ~ReadSink() = default;
  // The read starts, again after a retry: whatever was received before is
  // to be forgotten.
  virtual void start() = 0;
  virtual void begin_range(const ReadRange& range) = 0;
  virtual void entry(std::string_view key, const KvValueView& value, const Versionstamp& versionstamp) = 0;
  virtual void end_range() = 0;
};

// One entry per write of a batch: a present versionstamp (committed), an
// absent one (a check failed, nothing stored), or the write's error.
using WriteEntry = Result<std::optional<Versionstamp>, StorageError>;

// Figures of a database, read at one moment.
struct DatabaseStats {
  int64_t entries = 0;        // stored keys, as reads see them (expired ones not yet removed count)
  int64_t queue_due = 0;      // queued messages whose delivery time has come
  int64_t queue_running = 0;  // messages handed out and not yet finished
  int64_t file_bytes = 0;     // the database file plus its write-ahead log; 0 when not a file
  Versionstamp versionstamp;  // of the current state
};

// A message handed out by the queue: its identifier, payload and lease
// deadline (the SQLite engine's running row is keyed by (deadline, id), so
// finishes and renewals find the row without scanning the table).
struct DequeuedMessage {
  std::string id;
  std::string payload;
  int64_t lease_deadline_ms = 0;
};

struct QueueDequeueResult {
  std::optional<DequeuedMessage> message;  // none: nothing due, or the running limit reached
  std::optional<int64_t> next_ready_ms;    // earliest due instant left in the queue, if any
};

// Several messages taken for hand-out in one transaction.
struct QueueDequeueBatch {
  std::vector<DequeuedMessage> messages;  // earliest due first
  std::optional<int64_t> next_ready_ms;   // earliest due instant left in the queue, if any
};

// One finish of a batch: the message's identifier and whether its consumer
// handled it.
struct QueueFinish {
  std::string_view id;
  bool success = false;
};

// A finish's answer: nothing, or the error that rolled it back.
using FinishEntry = Result<void, StorageError>;

class StorageEngine {
 public:
  virtual ~StorageEngine() = default;

  // Writes and queue changes are refused (WriteDisabled); a read-only
  // engine runs no maintenance.
  virtual bool readonly() const = 0;
  // A private database that nothing else sees and that is discarded on
  // close, so upkeep before its first request is pointless.
  virtual bool private_in_memory() const = 0;
  // Where committed key changes, other opens' commits and the queue's
  // wake-ups are announced.
  virtual const std::shared_ptr<ChangeNotifier>& notifier() const = 0;

  virtual Result<SnapshotReadResult, StorageError> snapshot_read(std::span<const ReadRange> ranges) = 0;
  // The same read, its entries given to `sink` range by range, in order;
  // answers the versionstamp of the state read. After an error, what the
  // sink received is not a result.
  virtual Result<Versionstamp, StorageError> snapshot_read(std::span<const ReadRange> ranges,
                                                           ReadSink& sink) = 0;
  // Several reads served together, each answered as snapshot_read would
  // answer it alone. An engine whose every read is a network round trip
  // reads them all at one snapshot in as few requests as it can.
  virtual std::vector<Result<SnapshotReadResult, StorageError>> snapshot_read_many(
      std::span<const std::span<const ReadRange>> reads) {
    std::vector<Result<SnapshotReadResult, StorageError>> out;
    out.reserve(reads.size());
    for (const auto& ranges : reads) out.push_back(snapshot_read(ranges));
    return out;
  }
  // True when snapshot_read_many saves requests: the worker then serves
  // reads waiting behind each other together.
  virtual bool groups_reads() const { return false; }
  // Commits the batch together, each write with the outcome it would have
  // had alone: its own checks, its own versionstamp in batch order, its
  // own error (a failing write leaves nothing behind while the others
  // commit). Notifies the changed keys, and wakes the queue if a write
  // enqueued, after the commit only. `transaction_failed`, if given, is
  // set to whether the batch as a whole failed (nothing of it stored,
  // every entry an error).
  virtual std::vector<WriteEntry> atomic_write_batched(std::span<const AtomicWrite> writes,
                                                       bool* transaction_failed = nullptr) = 0;

  // The database's figures; `now_ms` decides which messages are due.
  virtual Result<DatabaseStats, StorageError> stats(int64_t now_ms) = 0;

  // A number that changes whenever another open commits to the same
  // database. An engine that announces those commits itself (through
  // notifier()) answers a constant.
  virtual Result<int64_t, StorageError> data_version() = 0;

  // Moves the earliest due message into the running state with a lease
  // until now + QUEUE_LEASE_MS, unless MAX_RUNNING_MESSAGES already run
  // here. The caller adds the id with its lease deadline to
  // running_messages() once the message has reached a consumer.
  virtual Result<QueueDequeueResult, StorageError> queue_dequeue(int64_t now_ms) = 0;
  // What `max_messages` queue_dequeue calls in a row would take, in one
  // transaction.
  virtual Result<QueueDequeueBatch, StorageError> queue_dequeue_batched(int64_t now_ms,
                                                                        size_t max_messages) = 0;
  // Removes `id` from running_messages(); success deletes the running
  // message (none is fine), failure puts it back after the next delay of
  // its schedule or, with the schedule spent, writes its payload under its
  // fallback keys.
  virtual Result<void, StorageError> queue_finish(std::string_view id, bool success, int64_t now_ms) = 0;
  // `finishes` in order in one transaction, each with the outcome
  // queue_finish would have given it alone; `transaction_failed` as for
  // atomic_write_batched.
  virtual std::vector<FinishEntry> queue_finish_batched(std::span<const QueueFinish> finishes,
                                                        int64_t now_ms,
                                                        bool* transaction_failed = nullptr) = 0;
  // Renews the lease of every message in running_messages().
  virtual Result<void, StorageError> queue_running_keepalive(int64_t now_ms) = 0;
  // Takes back every message whose lease has lapsed, whoever held it.
  virtual Result<void, StorageError> queue_cleanup(int64_t now_ms) = 0;
  // The earliest due instant in the queue, if any.
  virtual Result<std::optional<int64_t>, StorageError> queue_next_ready() = 0;
  // Messages handed out through this engine and not yet finished: id to
  // lease deadline.
  virtual std::unordered_map<std::string, int64_t>& running_messages() = 0;

  // Removes every key whose expiry instant has come, raising the version by
  // exactly 1 when it removed any, and notifies each removed key after the
  // commit. Returns the next expiry instant left, if any.
  virtual Result<std::optional<int64_t>, StorageError> collect_expired(int64_t now_ms) = 0;
};

// How many more messages `engine` may run before it reaches
// MAX_RUNNING_MESSAGES.
inline size_t running_room(StorageEngine& engine) {
  const size_t running = engine.running_messages().size();
  return running >= MAX_RUNNING_MESSAGES ? 0 : MAX_RUNNING_MESSAGES - running;
}

}  // namespace kv
