/*
 * Prepares statements and lends them out as handles. StatementCache::get marks an entry as in use
 * and gives the handle a pointer to that flag; the handle's destructor resets the statement and
 * clears the flag, which makes the entry reusable and evictable again. A handle without a flag
 * owns its statement and finalizes it.
 */
#include "sqlite/statement_cache.h"
#include "sqlite/sqlite_errors.h"

#include <sqlite3.h>

namespace kv {

StorageError sqlite_failure(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return sqlite_error(rc, msg ? msg : sqlite3_errstr(rc));
}

CachedStatement::~CachedStatement() {
  // A moved-from handle holds null and has nothing to give back.
  if (!stmt_) return;
  if (in_use_) {
    sqlite3_reset(stmt_);
    // Bound bytes are not copied, so the bindings must go before the caller frees them.
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

sqlite3* CachedStatement::db() const { return sqlite3_db_handle(stmt_); }

StorageError CachedStatement::failure(int rc) const { return sqlite_failure(db(), rc); }

Result<void, StorageError> CachedStatement::run() {
  TRY(bool row, step());
  if (row) return Err{StorageError::engine("Execute returned results")};
  return {};
}

StatementCache::~StatementCache() {
  for (Entry& e : entries_) sqlite3_finalize(e.stmt);
}

static Result<sqlite3_stmt*, StorageError> prepare(sqlite3* db, std::string_view sql,
                                                         unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return Err{sqlite_failure(db, rc)};
  }
  // SQL holding only blanks or comments prepares without an error but yields no statement.
  if (!stmt) return Err{StorageError::engine("The statement is empty")};
  return stmt;
}

std::list<StatementCache::Entry>::iterator StatementCache::find(std::string_view sql) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->sql.size() == sql.size() && std::string_view(it->sql) == sql) return it;
  }
  return entries_.end();
}

bool StatementCache::contains(std::string_view sql) const {
  for (const Entry& e : entries_) {
    if (e.sql == sql) return true;
  }
  return false;
}

Result<CachedStatement, StorageError> StatementCache::get(std::string_view sql) {
  auto it = find(sql);
  if (it != entries_.end()) {
    if (it->in_use) {
      TRY(sqlite3_stmt * stmt, prepare(db_, sql, 0));
      return CachedStatement(stmt, nullptr);
    }
    // Splicing relinks the node without moving it, so flag pointers held by handles stay valid.
    entries_.splice(entries_.begin(), entries_, it);
    it->in_use = true;
    return CachedStatement(it->stmt, &it->in_use);
  }
  TRY(sqlite3_stmt * stmt, prepare(db_, sql, SQLITE_PREPARE_PERSISTENT));
  entries_.push_front(Entry{std::string(sql), stmt, true});
  evict_over_capacity();
  return CachedStatement(stmt, &entries_.front().in_use);
}

// Walks from the least recently used end. Entries in use are skipped, so the cache can stay above
// capacity while many handles are alive.
void StatementCache::evict_over_capacity() {
  auto it = entries_.end();
  while (entries_.size() > kCapacity && it != entries_.begin()) {
    --it;
    if (it->in_use) continue;  // a live handle points at it
    sqlite3_finalize(it->stmt);
    // erase returns the following element, so the next decrement reaches the entry before the
    // erased one.
    it = entries_.erase(it);
  }
}

Result<CachedStatement, StorageError> prepare_once(sqlite3* db, std::string_view sql) {
  TRY(sqlite3_stmt * stmt, prepare(db, sql, 0));
  return CachedStatement(stmt, nullptr);
}

}  // namespace kv
