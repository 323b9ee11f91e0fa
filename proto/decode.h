// Decoding of the request messages from Protocol Buffers bytes.
//
// Zero-copy: every bytes field of the result is a view into `bytes`.
// All-or-nothing: on error nothing of the message is usable. Never reads
// outside `bytes`, never recurses past 100 levels, allocates only for the
// repeated fields it appends to.
#pragma once

#include <string>
#include <string_view>

#include "proto/messages.h"
#include "proto/result.h"

namespace kv::pb {

// The full error text, e.g. "failed to decode Protobuf message:
// ReadRange.limit: SnapshotRead.ranges: invalid wire type: LengthDelimited
// (expected Varint)".
struct DecodeError {
  std::string text;
};

Result<SnapshotRead, DecodeError> decode_snapshot_read(std::string_view bytes);
Result<AtomicWrite, DecodeError> decode_atomic_write(std::string_view bytes);
Result<Watch, DecodeError> decode_watch(std::string_view bytes);

}  // namespace kv::pb
