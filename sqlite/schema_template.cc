#include "sqlite/schema_template.h"

#include <sqlite3.h>

#include <mutex>
#include <utility>

#include "sqlite/backend.h"
#include "sqlite/migrations.h"
#include "sqlite/transaction.h"

namespace kv {

namespace {

// The migrated database, built on first use. Never destroyed: a copy may
// be under way on another thread while the process exits.
struct Template {
  std::mutex mu;
  Connection connection;  // guarded by mu; holds none when it could not be built
};

Template& migrated_template() {
  static Template* const t = [] {
    auto* made = new Template;
    auto connection = open_connection(":memory:", kOpenFlagsInMemory);
    if (!connection.ok()) return made;
    {
      TransactionControl tx(connection.value().get());
      if (!migrate(tx).ok()) return made;
    }  // its statements are finalized here; the copy needs none
    made->connection = std::move(connection).value();
    return made;
  }();
  return *t;
}

}  // namespace

bool copy_migrated_schema(sqlite3* db) {
  Template& t = migrated_template();
  std::lock_guard lock(t.mu);
  if (t.connection.get() == nullptr) return false;
  sqlite3_backup* backup = sqlite3_backup_init(db, "main", t.connection.get(), "main");
  if (backup == nullptr) return false;
  const int step = sqlite3_backup_step(backup, -1);
  // Rolls back a copy that did not complete.
  const int finish = sqlite3_backup_finish(backup);
  return step == SQLITE_DONE && finish == SQLITE_OK;
}

}  // namespace kv
