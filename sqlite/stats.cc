// SqliteBackend::stats: the figures of a database for its operators.

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "sqlite/backend.h"

namespace kv {

namespace {

constexpr std::string_view kCountEntries = "select count(*) from kv";
constexpr std::string_view kCountDue = "select count(*) from queue where ts <= ?";
constexpr std::string_view kCountRunning = "select count(*) from queue_running";
constexpr std::string_view kCurrentVersion = "select version from data_version where k = 0";

// The size of `path`, or 0 when it does not exist (a write-ahead log is
// absent between checkpoints that truncate it, and after the last close).
int64_t size_or_zero(const char* path) {
  if (path == nullptr || *path == '\0') return 0;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<int64_t>(size);
}

}  // namespace

Result<DatabaseStats, StorageError> SqliteBackend::stats(int64_t now_ms) {
  // The first column of the one row of `sql`, its parameter (if any)
  // bound to `param`.
  auto count = [this](std::string_view sql, std::optional<int64_t> param) -> Result<int64_t, StorageError> {
    TRY(CachedStatement stmt, statements_.get(sql));
    if (param) TRY_VOID(stmt.bind_int64(1, *param));
    TRY(bool row, stmt.step());
    if (!row) return Err{StorageError::engine("Query returned no rows")};
    return stmt.column_int64(0);
  };
  auto read = run_transaction([&]() -> Result<DatabaseStats, StorageError> {
    DatabaseStats s;
    TRY(s.entries, count(kCountEntries, std::nullopt));
    TRY(s.queue_due, count(kCountDue, now_ms));
    TRY(s.queue_running, count(kCountRunning, std::nullopt));
    TRY(const int64_t version, count(kCurrentVersion, std::nullopt));
    s.versionstamp = Versionstamp::from_version(static_cast<uint64_t>(version));
    return s;
  });
  TRY(DatabaseStats out, std::move(read));
  // An in-memory database has no file: sqlite3_db_filename names none.
  if (!private_in_memory()) {
    const sqlite3_filename file = sqlite3_db_filename(db(), "main");
    if (file != nullptr && *file != '\0') {
      out.file_bytes = size_or_zero(file) + size_or_zero(sqlite3_filename_wal(file));
    }
  }
  return out;
}

}  // namespace kv
