// The service over an SQLite file: the one place of the service that
// creates a storage engine of a given kind.

#include "service/kv_database.h"
#include "sqlite/backend.h"

namespace kv {

Result<KvDatabase, KvDatabaseError> KvDatabase::create(const std::string& path, int flags,
                                                       std::shared_ptr<ChangeNotifier> notifier,
                                                       KvDatabaseConfig config) {
  auto open_engine = [&](bool primary) -> Result<std::unique_ptr<StorageEngine>, StorageError> {
    TRY(Connection connection, open_connection(path, flags));
    TRY(std::unique_ptr<SqliteBackend> backend,
        SqliteBackend::create(std::move(connection), notifier, primary));
    return std::unique_ptr<StorageEngine>(std::move(backend));
  };
  return create(open_engine, notifier, config);
}

}  // namespace kv
