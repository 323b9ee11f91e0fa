// StatementCache: the per-connection cache of prepared statements, keyed by
// their exact SQL text and holding up to 16 of them (least recently used
// evicted first), and CachedStatement, the handle through which a cached
// statement is used: it resets the statement, clears its bindings and
// hands it back to the cache when it goes out of scope.
//
// Also the one funnel that turns a failed SQLite call into SqliteError.
//
// Owned by the SqliteBackend of the connection; like the connection, used
// by one thread at a time. A cache must be destroyed before its connection
// is closed, and no handle may outlive its cache.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <utility>

#include <sqlite3.h>

#include "proto/result.h"
#include "engine/errors.h"


namespace kv {

// SqliteError for the result code `rc` of a call on `db`: SQLite's own
// message for the connection (or the code's generic text when `db` is
// null), with the "Error code ..." cause.
StorageError sqlite_failure(sqlite3* db, int rc);

class StatementCache;

class CachedStatement {
 public:
  CachedStatement(CachedStatement&& o) noexcept
      : stmt_(std::exchange(o.stmt_, nullptr)), in_use_(std::exchange(o.in_use_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();

  sqlite3_stmt* get() const { return stmt_; }
  sqlite3* db() const;

  // Binding (1-based parameter index). SQLITE_STATIC: the bytes must stay
  // alive until the statement is reset, i.e. for this handle's scope.
  // (Inline: they run several times per storage operation.)
  [[nodiscard]] Result<void, StorageError> bind_blob(int index, std::string_view bytes) {
    // A null pointer would bind NULL, so empty blobs get a valid address.
    const void* data = bytes.empty() ? static_cast<const void*>("") : bytes.data();
    return check(sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_STATIC));
  }
  [[nodiscard]] Result<void, StorageError> bind_text(int index, std::string_view text) {
    return check(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                                     SQLITE_STATIC, SQLITE_UTF8));
  }
  [[nodiscard]] Result<void, StorageError> bind_int64(int index, int64_t value) {
    return check(sqlite3_bind_int64(stmt_, index, value));
  }
  // true: a row is ready; false: the statement has finished.
  [[nodiscard]] Result<bool, StorageError> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Err{failure(rc)};
  }
  // Steps a statement that must finish without producing rows.
  [[nodiscard]] Result<void, StorageError> run();

  // Column access for the current row. Blob bytes stay valid until the
  // next step or reset.
  std::string_view column_blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    const int n = sqlite3_column_bytes(stmt_, col);
    if (!p || n <= 0) return {};
    return {static_cast<const char*>(p), static_cast<size_t>(n)};
  }
  int64_t column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  int column_type(int col) const { return sqlite3_column_type(stmt_, col); }

 private:
  friend class StatementCache;
  friend Result<CachedStatement, StorageError> prepare_once(sqlite3*, std::string_view);
  CachedStatement(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}
  Result<void, StorageError> check(int rc) {
    if (rc == SQLITE_OK) [[likely]] return {};
    return Err{failure(rc)};
  }
  StorageError failure(int rc) const;  // out of line: the cold path

  sqlite3_stmt* stmt_;
  bool* in_use_;  // the cache entry's flag; null for a one-off statement
};

class StatementCache {
 public:
  // Room for every statement a primary runs (reads, writes, the queue,
  // expiry: 21 texts), so none is evicted and prepared again.
  static constexpr size_t kCapacity = 32;

  explicit StatementCache(sqlite3* db) : db_(db) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache();

  // The cached statement for `sql`, prepared on first use. If that
  // statement is already in use (a nested use of the same text), a one-off
  // statement is prepared and finalized after use.
  [[nodiscard]] Result<CachedStatement, StorageError> get(std::string_view sql);

  size_t size() const { return entries_.size(); }
  bool contains(std::string_view sql) const;

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use = false;
  };
  // With a few dozen entries a linear search (length first, most recent first) is
  // cheaper than hashing the text.
  std::list<Entry>::iterator find(std::string_view sql);
  void evict_over_capacity();

  sqlite3* db_;
  std::list<Entry> entries_;  // most recently used first
};

// A statement prepared for one use and finalized on scope exit (migration
// and other statements that do not run repeatedly).
[[nodiscard]] Result<CachedStatement, StorageError> prepare_once(sqlite3* db,
                                                                       std::string_view sql);

}  // namespace kv
