// The durable queue's storage operations and the removal of expired keys.
//
// Each operation is one transaction of its own through the backend's
// transaction runner (re-run whole after a busy failure), except
// requeue_message, which runs inside its caller's transaction. `now_ms` is
// the wall clock in milliseconds since the Unix epoch, read once by the
// caller before the operation. Effects outside the database (the queue's
// wake-up signal, key notifications) happen only after the commit.
//
// Run on the backend's own thread (the primary worker of a service).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/result.h"
#include "sqlite/backend.h"
#include "engine/errors.h"

namespace kv {

// Lapsed leases taken back per cleanup transaction, oldest deadline first.
inline constexpr int64_t CLEANUP_BATCH = 100;

// The insert of a message into `queue`: an enqueue's new message, or a
// failed one put back with the rest of its schedule.
inline constexpr std::string_view kInsertQueueRow =
    "insert into queue (ts, id, data, backoff_schedule, keys_if_undelivered) values(?, ?, ?, ?, ?)";

// Moves the earliest due message (ts <= now) from `queue` to
// `queue_running` with a lease until now + QUEUE_LEASE_MS, unless the
// backend already runs MAX_RUNNING_MESSAGES. The caller adds the id with its
// lease deadline to running_messages() once the message has reached a
// consumer.
Result<QueueDequeueResult, SqliteBackendError> queue_dequeue(SqliteBackend& backend, int64_t now_ms);

// What `max_messages` calls of queue_dequeue in a row would take, in one
// transaction (one commit): up to that many due messages, earliest first,
// and no more than the running limit leaves room for. The caller adds each
// id to running_messages() as it hands the message out.
Result<QueueDequeueBatch, SqliteBackendError> queue_dequeue_batched(SqliteBackend& backend,
                                                                    int64_t now_ms,
                                                                    size_t max_messages);

// Removes `id` from running_messages(); success deletes the running row
// (none is fine), failure requeues it (requeue_message). The row is found
// by the lease deadline held there; an id not held there is looked up by
// id alone (a scan of queue_running). Wakes the queue
// after the commit when the message went back into `queue`.
Result<void, SqliteBackendError> queue_finish(SqliteBackend& backend, std::string_view id,
                                             bool success, int64_t now_ms);

// Runs `finishes` in order in one transaction (one commit), each with the
// outcome queue_finish would have given it alone: each runs in a savepoint
// of its own, so that one that fails (a malformed column) leaves nothing
// behind and its error is its entry, while the others commit. Removes every
// id from running_messages(); wakes the queue once per message put back,
// after the commit. `transaction_failed`, if given, is set to whether the
// batch's own transaction failed (nothing of it stored; every entry is that
// failure).
std::vector<FinishEntry> queue_finish_batched(SqliteBackend& backend,
                                              std::span<const QueueFinish> finishes,
                                              int64_t now_ms, bool* transaction_failed = nullptr);

// Inside the caller's transaction: puts the running message keyed
// (`deadline`, `id`) back into `queue` after the next delay of its schedule
// (true), or gives it up (false): writes its payload as V8 under each
// fallback key, with the data version raised by 1 to 9, and no
// notification. False and no change when the row is gone. A malformed JSON column is a GenericError of class
// "TypeError" whose message is the JSON reader's description.
Result<bool, SqliteBackendError> requeue_message(SqliteBackend& backend, std::string_view id,
                                                 int64_t deadline, int64_t now_ms);

// Renews the lease of every message in running_messages() to
// now + QUEUE_LEASE_MS (rows already gone are skipped), and records the new
// deadline there once committed.
Result<void, SqliteBackendError> queue_running_keepalive(SqliteBackend& backend, int64_t now_ms);

// Takes back every message whose lease has lapsed (deadline <= now), in
// transactions of CLEANUP_BATCH, through requeue_message; wakes the queue
// once per message put back, after the transaction that put it back
// commits.
Result<void, SqliteBackendError> queue_cleanup(SqliteBackend& backend, int64_t now_ms);

// The earliest ts in `queue`, if any.
Result<std::optional<int64_t>, SqliteBackendError> queue_next_ready(SqliteBackend& backend);

// The earliest deadline in `queue_running`, if any.
Result<std::optional<int64_t>, SqliteBackendError> queue_next_lease_deadline(SqliteBackend& backend);

// Deletes every key whose expiry instant has come (0 <= expiration_ms <=
// now) in one statement; if any, raises the data version by exactly 1 and,
// after the commit, notifies each removed key with that versionstamp.
// Returns the next expiry instant left, if any.
Result<std::optional<int64_t>, SqliteBackendError> collect_expired(SqliteBackend& backend,
                                                                   int64_t now_ms);

}  // namespace kv
