// StorageEngine: what the database service asks of the storage below it.
//
// One engine object serves one worker of a service: it is used by that
// worker's thread only, for its whole life, and is closed by its
// destruction. Every operation is atomic on its own (one transaction of
// the storage); effects outside the storage (notifications through
// notifier(), the queue's wake-up signal) happen only after the storage
// has committed.
//
// Roles. A service opens one primary engine (worker 0) and any number of
// readers (EngineRole). The primary serves writes, the queue, watches and
// the database's upkeep; readers serve snapshot reads only. Only a
// writable primary runs upkeep (lease clean-up and renewal, hand-outs,
// expiry), so an open runs one maintenance loop whatever its reader count;
// a reader may still be able to write (readonly() false), it is simply
// never asked to. A primary whose storage refuses writes (a read-only
// file, a read-only open) answers readonly() and runs no upkeep.
//
// Retries. An engine retries by itself what another connection's work
// causes and what goes away on its own: a lock held elsewhere (busy), a
// lost race against another commit, a member of a cluster failing over.
// It gives up after a bounded time and answers the last error; an error
// an engine answers is final for that request (the service retries a
// failed group write by write, nothing else). Busy errors carry the Busy
// fault (StorageError::is_busy).
//
// Versions. Every committed write raises the database's version by a
// step of 1 to 9 (write_rules.h), the removal of expired keys by exactly 1;
// versionstamps are that version, so they only grow, across every open of
// the database, and a read answers the version of the state it read.
//
// A new engine implements every method below over its own storage, runs
// atomic writes through the shared rules (write_rules.h: checks, version
// step, mutations, enqueues, announcements) and decodes stored values with
// decode_stored_value (mutation_values.h), so that it answers, stores and
// words its errors as the others do; it maps its own failures into
// StorageError with the matching Fault. It is opened by open_database
// (open/), the one place that knows every engine.
//
// `now_ms` arguments are the wall clock in milliseconds since the Unix
// epoch, read once by the caller; an engine never reads the clock for them.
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

// Which worker of a service an engine serves (see the roles above).
enum class EngineRole { Primary, Reader };
// How far an online backup has come, in database pages.
struct BackupProgress {
  int64_t remaining_pages = 0;  // 0: the copy is complete and closed
  int64_t total_pages = 0;
};

// What an export reads, one page at a time, in a fixed order within each.
enum class ExportSection { Entries = 0, Queued = 1, Running = 2 };

struct ExportCursor {
  // The state to read: 0 for the current one (the page answers which it
  // read); a later page passes the answer back to read the same state.
  int64_t snapshot = 0;
  ExportSection section = ExportSection::Entries;
  // A page's `next`, or empty for the section's start; for entries, a
  // database key (the page starts just past it).
  std::string after;
  size_t limit = 1000;
  int64_t now_ms = 0;  // a running message is exported as due at this instant
};

struct ExportedEntry {
  std::string key;
  int64_t encoding = 0;
  std::string data;
  int64_t expire_ms = -1;  // -1: no expiry
};

struct ExportedMessage {
  std::string payload;
  int64_t due_ms = 0;
  std::vector<uint64_t> delays_ms;  // retry delays left
  std::vector<std::string> fallback_keys;
};

struct ExportPage {
  int64_t snapshot = 0;  // the state read (see ExportCursor)
  std::vector<ExportedEntry> entries;
  std::vector<ExportedMessage> messages;
  std::string next;   // the cursor after this page
  bool more = false;  // the section holds more after `next`
};

class StorageEngine {
 public:
  virtual ~StorageEngine() = default;

  // The role the engine was opened for.
  virtual EngineRole role() const = 0;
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
                                                       bool* transaction_failed) = 0;
  std::vector<WriteEntry> atomic_write_batched(std::span<const AtomicWrite> writes) {
    return atomic_write_batched(writes, nullptr);
  }

  // The database's figures; `now_ms` decides which messages are due.
  virtual Result<DatabaseStats, StorageError> stats(int64_t now_ms) = 0;

  // A number that changes whenever another open commits to the same
  // database. An engine that announces those commits itself (through
  // notifier()) answers a constant.
  virtual Result<int64_t, StorageError> data_version() = 0;

  // Moves up to `max_messages` due messages, earliest first, into the
  // running state with a lease until now + QUEUE_LEASE_MS, in one
  // transaction, while fewer than MAX_RUNNING_MESSAGES run here; records
  // each as handed out through this engine (running_count()).
  virtual Result<QueueDequeueBatch, StorageError> queue_dequeue_batched(int64_t now_ms,
                                                                        size_t max_messages) = 0;
  // Stops recording `id` as handed out here; success deletes the running
  // message (none is fine), failure puts it back after the next delay of
  // its schedule or, with the schedule spent, writes its payload under its
  // fallback keys.
  virtual Result<void, StorageError> queue_finish(std::string_view id, bool success, int64_t now_ms) = 0;
  // `finishes` in order in one transaction, each with the outcome
  // queue_finish would have given it alone; `transaction_failed` as for
  // atomic_write_batched.
  virtual std::vector<FinishEntry> queue_finish_batched(std::span<const QueueFinish> finishes,
                                                        int64_t now_ms, bool* transaction_failed) = 0;
  std::vector<FinishEntry> queue_finish_batched(std::span<const QueueFinish> finishes, int64_t now_ms) {
    return queue_finish_batched(finishes, now_ms, nullptr);
  }
  // Renews the lease of every message handed out here and not finished.
  virtual Result<void, StorageError> queue_running_keepalive(int64_t now_ms) = 0;
  // Takes back every message whose lease has lapsed, whoever held it.
  virtual Result<void, StorageError> queue_cleanup(int64_t now_ms) = 0;
  // The earliest due instant in the queue, if any. An engine that cannot
  // tell for now (its storage is unreachable) answers an instant soon after
  // `now_ms` at which to look again.
  virtual Result<std::optional<int64_t>, StorageError> queue_next_ready(int64_t now_ms) = 0;
  // How many messages were handed out through this engine and are not yet
  // finished.
  virtual size_t running_count() const = 0;
  // The earliest lease deadline among them, if any: the instant at which
  // the first of them would lapse unless renewed.
  virtual std::optional<int64_t> earliest_running_deadline() const = 0;
  // The earliest lease deadline among the running messages, whoever holds
  // them (other opens, other processes), if any: when a cleanup may next
  // find a lapsed lease. An engine that cannot tell for now answers an
  // instant soon after `now_ms` at which to look again.
  virtual Result<std::optional<int64_t>, StorageError> queue_next_lease_deadline(int64_t now_ms) = 0;

  // Removes every key whose expiry instant has come, raising the version by
  // exactly 1 when it removed any, and notifies each removed key after the
  // commit. Returns the next expiry instant left, if any.
  virtual Result<std::optional<int64_t>, StorageError> collect_expired(int64_t now_ms) = 0;

  // Copies the database into a new database file at `path`, `pages` pages
  // a call (more when other connections' commits keep restarting it); the
  // first call for a path starts the copy, `pages` 0 abandons it. Between
  // calls the engine serves other work and commits go on. The copy holds
  // one state of the database, written and closed once remaining_pages is
  // 0. An engine without such a copy refuses.
  virtual Result<BackupProgress, StorageError> backup_step(const std::string& path, int pages) {
    (void)path;
    (void)pages;
    return Err{StorageError::generic("Error", "this storage engine takes no file backup")};
  }
  // One page of every entry and queued message of the database. An engine
  // that can read one past state (etcd, at a revision) reads the cursor's
  // snapshot; one that reads only the current state (SQLite) ignores it,
  // and a caller that needs one state across pages exports from a backup.
  virtual Result<ExportPage, StorageError> export_page(const ExportCursor& cursor) {
    (void)cursor;
    return Err{StorageError::generic("Error", "this storage engine exports nothing")};
  }
  // Gives back the memory the engine holds that it can rebuild when next
  // used (SQLite: the connection's page cache): called once it has served
  // nothing for a while.
  virtual void release_memory() {}
};

// How many more messages `engine` may run before it reaches
// MAX_RUNNING_MESSAGES.
inline size_t running_room(StorageEngine& engine) {
  const size_t running = engine.running_count();
  return running >= MAX_RUNNING_MESSAGES ? 0 : MAX_RUNNING_MESSAGES - running;
}

}  // namespace kv
