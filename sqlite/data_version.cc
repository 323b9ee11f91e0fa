// The file's data version: SQLite's "PRAGMA data_version" of a connection
// changes whenever another connection has committed since its last look.
// One read costs a look at the shared WAL index, no transaction.

#include <string_view>

#include "sqlite/backend.h"

namespace kv {

namespace {
constexpr std::string_view kDataVersion = "PRAGMA data_version";
}  // namespace

Result<int64_t, StorageError> SqliteBackend::data_version() {
  TRY(CachedStatement stmt, statements_.get(kDataVersion));
  TRY(bool row, stmt.step());
  if (!row) return Err{StorageError::engine("Query returned no rows")};
  return stmt.column_int64(0);
}

}  // namespace kv
