// Snapshot reads served together: the reads a reader finds queued behind
// each other share one read transaction, so that what a transaction costs
// to begin and end (for SQLite, the locks on the write-ahead log's index)
// is paid once per group rather than once per read.
//
// Every read of a group sees the same state, taken after all of them
// arrived, so each still sees every write that completed before it was
// sent. Each read is answered with exactly the bytes it would have had
// alone; if the shared read fails, each read is served again on its own,
// so that a failure belongs only to the read that causes it.
#pragma once

#include <cstddef>
#include <span>

#include "engine/storage_engine.h"
#include "service/worker_request.h"

namespace kv {

// A group holds at most this many ranges: below the fewest operations one
// transaction of any engine may hold (etcd's default of 128, one of which
// reads the version).
inline constexpr size_t kMaxGroupReadRanges = 100;
// ...and at most this many entries (the sum of the ranges' limits), so that
// a group's answer stays a modest size.
inline constexpr uint64_t kMaxGroupReadEntries = 4000;

// Answers each read of `group` (each with its ranges prepared and an
// encoded reply) from one snapshot of `engine`.
void serve_read_group(StorageEngine& engine, std::span<ReadRequest> group);

}  // namespace kv
