// Notice of commits made by other connections to the same file, in this
// process or another: SQLite's "PRAGMA data_version" of a connection
// changes whenever another connection has committed since its last look.
// One read costs a look at the shared WAL index, no transaction.
//
// Run on the backend's own thread.
#pragma once

#include <cstdint>

#include "proto/result.h"
#include "sqlite/backend.h"
#include "engine/errors.h"

namespace kv {

Result<int64_t, StorageError> read_data_version(SqliteBackend& backend);

}  // namespace kv
