// The durable queue's storage operations and the removal of expired keys:
// SqliteBackend's queue and expiry members (defined in queue.cc), and the
// requeue step they share.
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

// The members, beyond StorageEngine's description:
//
// queue_dequeue_batched moves up to `max_messages` due messages (ts <= now)
// from `queue` to `queue_running`, earliest first, in one transaction (one
// commit), each with a lease until now + QUEUE_LEASE_MS and no more than
// the running limit leaves room for; once committed, records each in
// running_leases().
//
// queue_finish removes `id` from running_leases(); success deletes the
// running row (none is fine), failure requeues it (requeue_message). The
// row is found by the lease deadline held there; an id not held there is
// looked up by id alone (a scan of queue_running). Wakes the queue after
// the commit when the message went back into `queue`.
//
// queue_finish_batched runs `finishes` in order in one transaction (one
// commit), each with the outcome queue_finish would have given it alone:
// each runs in a savepoint of its own, so that one that fails (a malformed
// column) leaves nothing behind and its error is its entry, while the
// others commit. Removes every id from running_leases(); wakes the queue
// once per message put back, after the commit.
//
// queue_running_keepalive renews the lease of every message in
// running_leases() to now + QUEUE_LEASE_MS (rows already gone are
// skipped), and records the new deadline there once committed.
//
// queue_cleanup takes back every message whose lease has lapsed (deadline
// <= now), in transactions of CLEANUP_BATCH, through requeue_message; wakes
// the queue once per message put back, after the transaction that put it
// back commits.
//
// queue_next_ready answers the earliest ts in `queue`, if any.
//
// collect_expired deletes every key whose expiry instant has come (0 <=
// expiration_ms <= now) in one statement; if any, raises the data version
// by exactly 1 and, after the commit, notifies each removed key with that
// versionstamp. Returns the next expiry instant left, if any.

// Inside the caller's transaction: puts the running message keyed
// (`deadline`, `id`) back into `queue` after the next delay of its schedule
// (true), or gives it up (false): writes its payload as V8 under each
// fallback key, with the data version raised by 1 to 9, and no
// notification. False and no change when the row is gone. A malformed JSON column is a GenericError of class
// "TypeError" whose message is the JSON reader's description.
Result<bool, StorageError> requeue_message(SqliteBackend& backend, std::string_view id,
                                                 int64_t deadline, int64_t now_ms);

}  // namespace kv
