// OnlineBackup: a copy of a connection's database into a new file, made
// page by page with SQLite's backup API while the connection goes on
// serving other work between the steps.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "sqlite/backend.h"

namespace kv {

struct OnlineBackup {
  OnlineBackup(std::string to, Connection dest, sqlite3_backup* b, int step_pages)
      : path(std::move(to)), destination(std::move(dest)), backup(b), pages(step_pages) {}
  OnlineBackup(const OnlineBackup&) = delete;
  OnlineBackup& operator=(const OnlineBackup&) = delete;
  // An unfinished copy is abandoned: SQLite rolls back what the destination
  // holds of it.
  ~OnlineBackup() {
    if (backup != nullptr) sqlite3_backup_finish(backup);
  }

  std::string path;
  Connection destination;  // closed after `backup` is finished (member order)
  sqlite3_backup* backup;
  int pages;                     // pages a step copies
  int64_t last_remaining = -1;   // after the last step; -1 before the first
};

}  // namespace kv
