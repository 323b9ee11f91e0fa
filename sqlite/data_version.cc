#include "sqlite/data_version.h"

#include <string_view>

namespace kv {

namespace {
constexpr std::string_view kDataVersion = "PRAGMA data_version";
}  // namespace

Result<int64_t, StorageError> read_data_version(SqliteBackend& backend) {
  TRY(CachedStatement stmt, backend.statements().get(kDataVersion));
  TRY(bool row, stmt.step());
  if (!row) return Err{StorageError::engine("Query returned no rows")};
  return stmt.column_int64(0);
}

}  // namespace kv
