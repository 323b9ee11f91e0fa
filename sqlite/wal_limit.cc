#include "sqlite/wal_limit.h"

#include <sqlite3.h>

namespace kv {

void WalLimit::install(sqlite3* db) { sqlite3_wal_hook(db, after_commit, this); }

// Always SQLITE_OK: an error returned here would fail the COMMIT that has
// already committed. A checkpoint that could not finish is simply tried
// again after a later commit.
int WalLimit::after_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto& limit = *static_cast<WalLimit*>(self);
  if (frames < limit.restart_frames_) limit.restart_at_ = limit.restart_frames_;  // the log started over
  if (frames >= limit.restart_at_) {
    const int rc = sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    limit.restart_at_ = rc == SQLITE_OK ? limit.restart_frames_ : frames + limit.restart_frames_;
  }
  return SQLITE_OK;
}

}  // namespace kv
