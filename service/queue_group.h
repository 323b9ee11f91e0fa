// Grouped queue work on the primary: due messages handed out to several
// waiting consumers at once, and finishes that wait at the worker behind
// each other, each share one transaction, so one flush serves many
// messages.
//
// Every message keeps the outcome it would have had alone. Only the group's
// transaction itself can fail for all of them at once (a failed COMMIT, a
// full disk); the group is then run again one message at a time, so no
// outcome depends on the messages it happened to be grouped with.
//
// Run on the primary worker's thread, with its backend.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/storage_engine.h"
#include "engine/errors.h"

namespace kv {

// Bounds of one group. Every message is small to move or finish (its
// payload is bounded by the enqueue limits), so the counts alone keep a
// group's hold on the write lock short; the running limit bounds a
// hand-out further.
inline constexpr size_t kMaxHandOutGroup = 64;
inline constexpr size_t kMaxFinishGroup = 128;

// The messages of one hand-out, and how it ended.
struct HandOutGroup {
  std::vector<DequeuedMessage> messages;  // earliest due first
  std::optional<int64_t> next_ready_ms;   // earliest ts left in `queue`, if any
  // A failure of the storage: `messages` then holds what `count` hand-outs
  // in a row took before the one that failed.
  std::optional<StorageError> error;
};

// Takes up to `count` due messages (within the running limit) for hand-out
// in one transaction. When that transaction fails, takes them one
// transaction at a time, stopping at the first failure or when nothing more
// is due.
HandOutGroup dequeue_group(StorageEngine& backend, int64_t now_ms, size_t count);

// Finishes `finishes` (in arrival order) as one group; one entry per finish,
// what queue_finish would have answered for it alone. Falls back to one
// transaction per finish when the group's own transaction fails.
std::vector<FinishEntry> finish_group(StorageEngine& backend, std::span<const QueueFinish> finishes,
                                      int64_t now_ms);

}  // namespace kv
