// KvDatabase::backup_step and export_page: one engine call each, run on
// the primary's thread in arrival order with the other requests. A task
// dropped with the service (no engine) lets its reply answer as closed.

#include <string>
#include <utility>

#include "service/kv_database.h"

namespace kv {

void KvDatabase::backup_step(std::string path, int pages, BackupDone done) const {
  run_on_primary_engine([path = std::move(path), pages,
                  reply = closed_if_dropped<Result<BackupProgress, StorageError>>(std::move(done))](
                     StorageEngine* engine) mutable {
                    if (engine) reply.send(engine->backup_step(path, pages));
                  });
}

void KvDatabase::export_page(ExportCursor cursor, ExportDone done) const {
  run_on_primary_engine([cursor = std::move(cursor),
                  reply = closed_if_dropped<Result<ExportPage, StorageError>>(std::move(done))](
                     StorageEngine* engine) mutable {
                    if (engine) reply.send(engine->export_page(cursor));
                  });
}

}  // namespace kv
