// SqliteBackend::backup_step: an online copy of the database into a new
// file with SQLite's backup API, a number of pages per call.
//
// A step reads the source in a read transaction of its own and holds no
// lock between steps, so writers go on while the copy is made. Commits of
// this connection between steps are carried into the copy by SQLite;
// another connection's commit makes the next step start the copy over. To
// finish under a steady stream of such commits, each restart quadruples
// the pages of a step, until one step copies the whole database (a single
// read transaction, which in WAL mode stops no writer).

#include "sqlite/backup.h"

#include <sqlite3.h>

#include <memory>
#include <string>
#include <utility>

#include "sqlite/backend.h"
#include "sqlite/sqlite_errors.h"
#include "sqlite/statement_cache.h"

namespace kv {

namespace {

StorageError backup_failure(const std::string& path, int rc, sqlite3* db) {
  const std::string cause = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return sqlite_error(rc, "backup to '" + path + "' failed: " +
                               (cause == "not an error" ? sqlite3_errstr(rc) : cause));
}

}  // namespace

Result<BackupProgress, StorageError> SqliteBackend::backup_step(const std::string& path, int pages) {
  if (pages <= 0) {
    if (backup_ && backup_->path == path) backup_.reset();
    return BackupProgress{};
  }
  if (backup_ && backup_->path != path) {
    return Err{StorageError::generic("Error", "a backup to '" + backup_->path + "' is under way")};
  }
  if (!backup_) {
    // The destination is a file of the caller's own (it writes beside the
    // final name and renames): a plain open, no URI, no shared cache.
    sqlite3* dest = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    Connection destination(dest);
    if (rc != SQLITE_OK) return Err{backup_failure(path, rc, dest)};
    sqlite3_extended_result_codes(dest, 1);
    sqlite3_backup* b = sqlite3_backup_init(dest, "main", db(), "main");
    if (b == nullptr) return Err{backup_failure(path, sqlite3_extended_errcode(dest), dest)};
    backup_ = std::make_unique<OnlineBackup>(path, std::move(destination), b, pages);
  }
  OnlineBackup& job = *backup_;
  const int rc = sqlite3_backup_step(job.backup, job.pages);
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
    // A failure of the destination (a full disk) is recorded on its
    // connection; one of the source only in the code.
    sqlite3* dest = job.destination.get();
    StorageError error = backup_failure(path, rc, sqlite3_errcode(dest) != SQLITE_OK ? dest : nullptr);
    backup_.reset();
    return Err{std::move(error)};
  }
  BackupProgress progress{sqlite3_backup_remaining(job.backup), sqlite3_backup_pagecount(job.backup)};
  if (rc == SQLITE_DONE) {
    const int finish = sqlite3_backup_finish(job.backup);
    job.backup = nullptr;
    if (finish != SQLITE_OK) {
      StorageError error = backup_failure(path, finish, job.destination.get());
      backup_.reset();
      return Err{std::move(error)};
    }
    // Closing the destination leaves the file whole, with no journal beside it.
    backup_.reset();
    return BackupProgress{0, progress.total_pages};
  }
  if (rc == SQLITE_OK && job.last_remaining >= 0 && progress.remaining_pages >= job.last_remaining) {
    // Restarted: a larger step, or the rest of the copy in one.
    if (job.pages > 0) job.pages = job.pages > progress.total_pages / 4 ? -1 : job.pages * 4;
  }
  job.last_remaining = progress.remaining_pages;
  // Never report 0 before the copy is closed: 0 means done.
  if (progress.remaining_pages == 0) progress.remaining_pages = 1;
  return progress;
}

}  // namespace kv
