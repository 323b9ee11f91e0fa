// The service over an SQLite file opened with given flags, for the
// service's tests and tools. Databases are opened through open_database
// (open/), which chooses the engine, its readers and its notifier.

#include "service/kv_database.h"
#include "sqlite/backend.h"

namespace kv {

Result<KvDatabase, StorageError> KvDatabase::create(const std::string& path, int flags,
                                                       std::shared_ptr<ChangeNotifier> notifier,
                                                       KvDatabaseConfig config) {
  auto open_engine = [path, flags, notifier](EngineRole role) -> Result<std::unique_ptr<StorageEngine>, StorageError> {
    TRY(Connection connection, open_connection(path, flags));
    TRY(std::unique_ptr<SqliteBackend> backend,
        SqliteBackend::create(std::move(connection), notifier, role));
    return std::unique_ptr<StorageEngine>(std::move(backend));
  };
  return create(open_engine, notifier, config);
}

}  // namespace kv
