// Conversion between the wire messages and the shared data model. Every
// size and count limit of the system is enforced here, once: a request that
// converts is within all limits, and storage relies on that.
//
// Converted requests keep the request messages' views (no copies).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "proto/interface.h"
#include "proto/messages.h"
#include "proto/result.h"
#include "proto/time.h"

namespace kv {

// The reasons a request is refused; the text of each is its name.
enum class ConvertError {
  KeyTooLong,
  ValueTooLong,
  ReadRangeTooLarge,
  AtomicWriteTooLarge,
  TooManyReadRanges,
  TooManyWatchedKeys,
  TooManyChecks,
  TooManyMutations,
  TooManyQueueUndeliveredKeys,
  TooManyQueueBackoffIntervals,
  QueueBackoffIntervalTooLarge,
  InvalidReadRangeLimit,
  DecodeError,
  InvalidVersionstamp,
  InvalidMutationKind,
  InvalidMutationExpireAt,
  InvalidMutationEnqueueDeadline,
};

std::string_view convert_error_text(ConvertError error);

Result<std::vector<ReadRange>, ConvertError> convert_snapshot_read(const pb::SnapshotRead& m);

// `now` is read once per enqueue (a seam for tests).
using Clock = UtcTimestamp (*)();
Result<AtomicWrite, ConvertError> convert_atomic_write(const pb::AtomicWrite& m,
                                                       Clock now = utc_now);

// Result messages hold views into their arguments, which must outlive them.
pb::SnapshotReadOutput snapshot_read_output(const std::vector<ReadRangeOutput>& ranges);
pb::AtomicWriteOutput atomic_write_output(const std::optional<WriteCommit>& commit);
pb::WatchOutput watch_output(const std::vector<WatchKeyState>& keys);
// One entry of a read as the result message holds it, from views of the
// entry's parts (a U64 is viewed in `value` itself).
pb::KvEntry entry_message(std::string_view key, const KvValueView& value,
                          const Versionstamp& versionstamp);

}  // namespace kv
