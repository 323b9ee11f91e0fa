// Grouped commits: writes that waited at the primary behind each other are
// committed in one transaction, so they share one flush.
//
// Each write of a group keeps the outcome it would have had alone: its own
// savepoint (a failing write leaves nothing behind and its neighbours still
// commit), its own versionstamp in group order, its own error. Only the
// transaction itself can fail for all of them at once (a failed COMMIT, a
// full disk); the group is then committed again one write at a time, so no
// write's outcome depends on the writes it happened to be grouped with.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "proto/interface.h"
#include "engine/storage_engine.h"

namespace kv {

// Bounds of one group: a group is closed when it holds this many writes or
// its writes carry at least this many bytes of keys, values and payloads
// (the write that crosses the byte bound still joins). Big enough that a
// burst of small writes pays one flush for dozens of writes; small enough
// that one group does not hold the write lock for long.
inline constexpr size_t kMaxGroupWrites = 128;
inline constexpr size_t kMaxGroupBytes = size_t{4} << 20;

// Bytes a write carries (keys, values, payloads), for the byte bound.
size_t write_bytes(const AtomicWrite& write);

// Commits `writes` (in arrival order) as one group; one entry per write, as
// atomic_write_batched gives them. Falls back to one transaction per write
// when the group's own transaction fails.
std::vector<WriteEntry> commit_write_group(StorageEngine& backend, std::span<const AtomicWrite> writes);

}  // namespace kv
