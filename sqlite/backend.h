// SqliteBackend: the storage engine over one SQLite connection.
//
// Owns its connection (and the connection's statement cache) for its whole
// life; used by one thread at a time only (the connection is opened without
// SQLite's mutex). Shares only `notifier`, which locks itself.
//
// Every operation is one transaction run by run_transaction, retried whole
// after a busy failure: "BEGIN DEFERRED" for reads (which never wait for
// writers), "BEGIN IMMEDIATE" for operations that write, so that a writer
// waits for the write lock before it reads anything and is never refused
// for asking to upgrade a read that another connection's commit made
// stale. Effects outside the database (notifications) happen only after
// the commit.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/change_notifier.h"
#include "engine/errors.h"
#include "engine/mutation_values.h"
#include "engine/random.h"
#include "engine/storage_engine.h"
#include "engine/write_rules.h"
#include "proto/interface.h"
#include "proto/result.h"
#include "sqlite/statement_cache.h"
#include "sqlite/transaction.h"
#include "sqlite/wal_limit.h"

struct sqlite3;

namespace kv {

// SQLite open flags: read-write, create, URI file names, no mutex; the
// memory flag is added for in-memory databases.
inline constexpr int kOpenFlags = 0x8046;
inline constexpr int kOpenFlagsInMemory = 0x80c6;
inline constexpr int open_flags(bool in_memory) { return in_memory ? kOpenFlagsInMemory : kOpenFlags; }

// An open SQLite connection; closes it on destruction. Owns the limit on
// its write-ahead log (installed by open_connection).
class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)),
        wal_limit_(std::move(o.wal_limit_)),
        private_in_memory_(o.private_in_memory_) {}
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();
  sqlite3* get() const { return db_; }
  void limit_wal(std::unique_ptr<WalLimit> limit);
  // True when the connection's "main" database is a private in-memory one
  // (opened with the memory flag, or named ":memory:"): new and empty at
  // open, and seen by no other connection.
  bool private_in_memory() const { return private_in_memory_; }
  void set_private_in_memory(bool yes) { private_in_memory_ = yes; }

 private:
  sqlite3* db_ = nullptr;
  std::unique_ptr<WalLimit> wal_limit_;  // outlives db_ (closed in ~Connection)
  bool private_in_memory_ = false;
};

// Opens `path` with `flags`, extended result codes on, a busy handler that
// waits up to 5000 ms for a lock in short steps (set_busy_handler), a
// bound on its write-ahead log (WalLimit), and the query planner's
// stability guarantee on (so a new `limit` binding
// does not re-prepare a statement). A failure is an SqliteError whose
// message is SQLite's, followed by ": " and the path when the file cannot
// be opened (SQLITE_CANTOPEN).
Result<Connection, StorageError> open_connection(const std::string& path, int flags);

struct OnlineBackup;  // backup.h

// The SQLite implementation of StorageEngine; its queue and expiry
// operations are those of sqlite/queue.h.
class SqliteBackend final : public StorageEngine, private WriteTarget {
 public:
  // Seeds `rng`; decides `readonly` (a reader, or a read-only "main"
  // database); on a writable primary switches to WAL and migrates.
  static Result<std::unique_ptr<SqliteBackend>, StorageError> create(
      Connection connection, std::shared_ptr<ChangeNotifier> notifier, EngineRole role);
  ~SqliteBackend() override;

  EngineRole role() const override { return role_; }
  bool readonly() const override { return readonly_; }
  bool private_in_memory() const override { return connection_.private_in_memory(); }
  // A private in-memory database's pages are its data, and stay.
  void release_memory() override {
    if (!connection_.private_in_memory()) sqlite3_db_release_memory(connection_.get());
  }
  const std::shared_ptr<ChangeNotifier>& notifier() const override { return notifier_; }
  sqlite3* db() const { return connection_.get(); }

  Result<SnapshotReadResult, StorageError> snapshot_read(std::span<const ReadRange> ranges) override;
  Result<Versionstamp, StorageError> snapshot_read(std::span<const ReadRange> ranges,
                                                         ReadSink& sink) override;
  // Counts the entries, the messages due at `now_ms` and the running
  // messages, and reads the current version, all in one read transaction;
  // then measures the file and its log.
  Result<DatabaseStats, StorageError> stats(int64_t now_ms) override;
  // Runs the whole batch in one transaction; each write in its own
  // savepoint, so a write that fails leaves nothing behind while the others
  // commit.
  using StorageEngine::atomic_write_batched;
  std::vector<WriteEntry> atomic_write_batched(std::span<const AtomicWrite> writes,
                                               bool* transaction_failed) override;
  // SQLite's "PRAGMA data_version": changes whenever another connection
  // has committed since this one's last look (no transaction).
  Result<int64_t, StorageError> data_version() override;

  // The queue and expiry operations: sqlite/queue.h.
  Result<QueueDequeueBatch, StorageError> queue_dequeue_batched(int64_t now_ms,
                                                                      size_t max_messages) override;
  Result<void, StorageError> queue_finish(std::string_view id, bool success,
                                               int64_t now_ms) override;
  using StorageEngine::queue_finish_batched;
  std::vector<FinishEntry> queue_finish_batched(std::span<const QueueFinish> finishes, int64_t now_ms,
                                                bool* transaction_failed) override;
  Result<void, StorageError> queue_running_keepalive(int64_t now_ms) override;
  Result<void, StorageError> queue_cleanup(int64_t now_ms) override;
  Result<std::optional<int64_t>, StorageError> queue_next_ready(int64_t now_ms) override;
  size_t running_count() const override { return running_messages_.size(); }
  std::optional<int64_t> earliest_running_deadline() const override;
  Result<std::optional<int64_t>, StorageError> queue_next_lease_deadline(int64_t now_ms) override;
  Result<std::optional<int64_t>, StorageError> collect_expired(int64_t now_ms) override;
  // backup.cc
  Result<BackupProgress, StorageError> backup_step(const std::string& path, int pages) override;
  // export_page.cc: reads the current state (a caller exports from a backup
  // to read one state across pages).
  Result<ExportPage, StorageError> export_page(const ExportCursor& cursor) override;

  // For the service's queue and expiry operations, which run on the same
  // thread under the same rules.
  StatementCache& statements() { return statements_; }
  // A transaction that only reads.
  template <class Unit>
  auto run_transaction(Unit&& unit) {
    return kv::run_transaction(tx_, std::forward<Unit>(unit));
  }
  // A transaction that writes: holds the write lock from its start.
  template <class Unit>
  auto run_write_transaction(Unit&& unit) {
    return kv::run_transaction(tx_, std::forward<Unit>(unit), TransactionMode::Immediate);
  }
  // One write transaction over `items`: `apply(item)` for each in turn,
  // each outcome kept as that item's own. An item whose failure made SQLite
  // roll the whole transaction back (a full disk, an I/O error) fails the
  // batch instead, since the items before it are gone as well; a busy retry
  // starts the batch again.
  //
  // The data version is read once when the transaction begins, raised in
  // memory by each item (raise_data_version) and written once before the
  // commit: one statement per batch instead of one per write.
  template <class Item, class Apply>
  auto run_write_batch(std::span<const Item> items, Apply&& apply)
      -> Result<std::vector<std::invoke_result_t<Apply&, const Item&>>, StorageError> {
    std::vector<std::invoke_result_t<Apply&, const Item&>> outcomes;
    outcomes.reserve(items.size());
    const BatchVersionScope scope(batch_version_);
    TRY_VOID(run_write_transaction([&]() -> Result<void, StorageError> {
      outcomes.clear();
      if (auto begun = begin_batch_version(); !begun.ok()) return begun;
      for (const Item& item : items) {
        auto outcome = apply(item);
        if (!outcome.ok() && !in_transaction()) return Err{std::move(outcome).error()};
        outcomes.push_back(std::move(outcome));
      }
      return store_batch_version();
    }));
    return outcomes;
  }
  // Inside an open transaction: runs `unit` in a savepoint of its own, so
  // that when it fails what it changed is undone while the transaction goes
  // on (TransactionControl::in_savepoint); inside a batch the version
  // increments it drew are given back as well.
  template <class Unit>
  auto in_savepoint(Unit&& unit) {
    const int64_t version = batch_version_.current;
    auto out = tx_.in_savepoint(std::forward<Unit>(unit));
    if (!out.ok()) batch_version_.current = version;
    return out;
  }
  // False once SQLite has rolled the open transaction back by itself (a
  // full disk, an I/O error): nothing of it will be committed.
  bool in_transaction() const { return tx_.in_transaction(); }
  // Inside an open transaction: raises data_version by an increment drawn
  // uniformly from 1 to 9 from the backend's generator (the step of every
  // commit) and returns the new version. Inside run_write_batch the raise
  // is made in memory and stored before the batch commits.
  [[nodiscard]] Result<int64_t, StorageError> raise_data_version();
  // The same with a fixed increment.
  [[nodiscard]] Result<int64_t, StorageError> raise_data_version_by(int64_t increment);
  // Inside an open transaction: stores `value` under `key` with `version`
  // and `expiration_ms` (-1: none), as a Set mutation does.
  [[nodiscard]] Result<void, StorageError> upsert(std::string_view key,
                                                        const EncodedValue& value,
                                                        int64_t version, int64_t expiration_ms);
  // Messages handed out through this backend and not yet finished: their
  // queue_running id and lease deadline (the row's key is (deadline, id), so
  // finishes and renewals find the row without scanning the table). For the
  // queue operations of sqlite/queue.cc and the engine's tests.
  std::unordered_map<std::string, int64_t>& running_leases() { return running_messages_; }

  // The source of queue message ids (the OS random source by default);
  // tests replace it to exercise its failure.
  void set_id_random_source(RandomFill fill) { id_random_ = fill; }

 private:
  SqliteBackend(Connection connection, std::shared_ptr<ChangeNotifier> notifier,
                const std::array<uint8_t, 32>& seed);

  // The data version of the batch transaction being run: as stored when it
  // began, and with the increments of the writes applied so far.
  struct BatchVersion {
    bool active = false;
    int64_t stored = 0;
    int64_t current = 0;
  };
  // Marks a batch running for its lifetime, whatever way it ends.
  struct BatchVersionScope {
    explicit BatchVersionScope(BatchVersion& v) : version(v) { version.active = true; }
    ~BatchVersionScope() { version.active = false; }
    BatchVersionScope(const BatchVersionScope&) = delete;
    BatchVersionScope& operator=(const BatchVersionScope&) = delete;
    BatchVersion& version;
  };
  // Inside the batch's transaction: reads the stored version; writes it back
  // raised, if any write raised it.
  [[nodiscard]] Result<void, StorageError> begin_batch_version();
  [[nodiscard]] Result<void, StorageError> store_batch_version();

  // Checks, then the effects in the write's own savepoint (write_rules.h).
  Result<std::optional<Versionstamp>, StorageError> apply_write(const AtomicWrite& write);

  // The write rules' view of this connection, inside the write's
  // transaction.
  Result<std::optional<uint64_t>, StorageError> stored_version(std::string_view key) override;
  Result<std::optional<StoredValue>, StorageError> stored_value(std::string_view key) override;
  Result<uint64_t, StorageError> raise_version(uint64_t step) override;
  Result<void, StorageError> put(std::string_view key, const EncodedValue& value, uint64_t version,
                                 int64_t expiration_ms) override;
  Result<void, StorageError> remove(std::string_view key) override;
  Result<void, StorageError> enqueue(const Enqueue& message, const std::string& id,
                                     std::span<const uint32_t> backoff_schedule) override;

  // Declared in this order so the statements are finalized before the
  // connection closes.
  Connection connection_;
  StatementCache statements_;
  TransactionControl tx_;
  Xoshiro256 rng_;
  std::shared_ptr<ChangeNotifier> notifier_;
  EngineRole role_ = EngineRole::Primary;
  bool readonly_ = false;
  BatchVersion batch_version_;
  std::unordered_map<std::string, int64_t> running_messages_;
  RandomFill id_random_ = fill_os_random;
  // The backup under way, if any. Last: it reads through connection_ and
  // must be finished before that closes.
  std::unique_ptr<OnlineBackup> backup_;
};

// Sets `out` to the stored value of a kv row (decode_stored_value of
// engine/mutation_values.h, copied).
Result<void, StorageError> decode_stored_value(std::string_view data, int64_t encoding,
                                                     KvValue& out);

}  // namespace kv
