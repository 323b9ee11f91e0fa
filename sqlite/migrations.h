// The database schema and its migrations.
//
// Versions (migration_state.version): 0 no tables; 1 data_version and kv;
// 2 queue and queue_running; 3 kv.seq, data_version.seq,
// kv.expiration_ms and kv_expiration_ms_idx. A stored version above the
// newest known one is left alone.
//
// Thread-safety: runs on the connection's owning thread.
#pragma once

#include <cstdint>

#include "proto/result.h"
#include "engine/errors.h"
#include "sqlite/transaction.h"

namespace kv {

// The newest schema version this code writes.
inline constexpr int64_t kSchemaVersion = 3;

// Brings the schema up to kSchemaVersion in one "BEGIN DEFERRED"
// transaction (retried whole after a busy failure). A failure leaves the
// database as it was.
[[nodiscard]] Result<void, StorageError> migrate(TransactionControl& tx);

}  // namespace kv
