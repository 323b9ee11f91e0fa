// SqliteBackend: the storage engine over one SQLite connection.
//
// Owns its connection (and the connection's statement cache) for its whole
// life; used by one thread at a time only (the connection is opened without
// SQLite's mutex). Shares only `notifier`, which locks itself.
//
// Every operation is one "BEGIN DEFERRED" transaction run by
// run_transaction, retried whole after a busy failure; effects outside the
// database (notifications) happen only after the commit.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "proto/interface.h"
#include "proto/result.h"
#include "sqlite/change_notifier.h"
#include "sqlite/errors.h"

struct sqlite3;

namespace kv {

// SQLite open flags: read-write, create, URI file names, no mutex; the
// memory flag is added for in-memory databases.
inline constexpr int kOpenFlags = 0x8046;
inline constexpr int kOpenFlagsInMemory = 0x80c6;
inline constexpr int open_flags(bool in_memory) { return in_memory ? kOpenFlagsInMemory : kOpenFlags; }

// An open SQLite connection; closes it on destruction.
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Opens `path` with `flags`, extended result codes on, busy timeout 5000 ms.
// A failure is an SqliteError whose message is SQLite's, followed by ": "
// and the path when the file cannot be opened (SQLITE_CANTOPEN).
Result<Connection, SqliteBackendError> open_connection(const std::string& path, int flags);

struct SnapshotReadResult {
  std::vector<ReadRangeOutput> ranges;  // one per input range, in order
  Versionstamp versionstamp;            // of the state the read saw
};

// One entry per write of a batch: a present versionstamp (committed), an
// absent one (a check failed, nothing stored), or the write's error.
using WriteEntry = Result<std::optional<Versionstamp>, SqliteBackendError>;

class SqliteBackend {
 public:
  // Seeds `rng`; decides `readonly` (non-primary, or a read-only "main"
  // database); on a writable primary switches to WAL and migrates.
  static Result<std::unique_ptr<SqliteBackend>, SqliteBackendError> create(
      Connection connection, std::shared_ptr<ChangeNotifier> notifier, bool primary);
  ~SqliteBackend();

  bool readonly() const { return readonly_; }
  const std::shared_ptr<ChangeNotifier>& notifier() const { return notifier_; }
  sqlite3* db() const { return connection_.get(); }

  Result<SnapshotReadResult, SqliteBackendError> snapshot_read(std::span<const ReadRange> ranges);
  std::vector<WriteEntry> atomic_write_batched(std::span<const AtomicWrite> writes);

 private:
  SqliteBackend(Connection connection, std::shared_ptr<ChangeNotifier> notifier);
  // (statement cache, rng, run_transaction, migrate, apply_write ... are
  // declared by the implementation.)

  Connection connection_;
  std::shared_ptr<ChangeNotifier> notifier_;
  bool readonly_ = false;
};

}  // namespace kv
