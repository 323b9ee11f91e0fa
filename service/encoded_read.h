// A snapshot read answered as its encoded SnapshotReadOutput message.
//
// The entries are encoded while the read steps through them, straight from
// SQLite's row into the result bytes: each key and value is copied once on
// its way to the caller, and no entry list is built. The bytes are those
// that encoding the read's entry list would give.
//
// Runs on the backend's thread, like every operation of the backend.
#pragma once

#include <span>

#include "proto/encode.h"
#include "proto/interface.h"
#include "proto/result.h"
#include "engine/storage_engine.h"
#include "engine/errors.h"

namespace kv {

struct EncodedSnapshotRead {
  pb::EncodedBytes bytes;    // the SnapshotReadOutput message
  Versionstamp versionstamp;  // of the state the read saw
};

using EncodedReadAnswer = Result<EncodedSnapshotRead, StorageError>;

// A read that fails gives its error and no bytes.
EncodedReadAnswer snapshot_read_encoded(StorageEngine& backend, std::span<const ReadRange> ranges);

}  // namespace kv
