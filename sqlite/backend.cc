#include "sqlite/sqlite_errors.h"
#include "sqlite/backend.h"
#include "sqlite/backup.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "sqlite/migrations.h"
#include "sqlite/schema_template.h"

namespace kv {

namespace {

constexpr std::string_view kReadRangeAsc =
    "select k, v, v_encoding, version from kv where k >= ? and k < ? order by k asc limit ?";
constexpr std::string_view kReadRangeDesc =
    "select k, v, v_encoding, version from kv where k >= ? and k < ? order by k desc limit ?";
constexpr std::string_view kReadDataVersion = "select version from data_version where k = 0";

Result<void, StorageError> exec_direct(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Err{sqlite_failure(db, rc)};
  return {};
}

// Switching the journal mode needs an exclusive lock. When another
// connection is switching it at the same moment (two processes opening a
// new file), SQLite reports busy at once instead of calling the busy
// handler, to avoid a deadlock; so the step is retried here, with the
// transaction runner's delays, until the busy timeout has passed.
Result<void, StorageError> set_wal_journal_mode(sqlite3* db) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  for (;;) {
    auto done = exec_direct(db, "pragma journal_mode = 'wal'");
    if (done.ok() || !done.error().is_busy() || std::chrono::steady_clock::now() >= deadline) {
      return done;
    }
    sleep_before_busy_retry();
  }
}

// A database in WAL mode is read through its shared-memory index, the
// "-shm" file beside it, which SQLite creates when it is missing (after the
// last connection closed). Opened read-only in a directory this process
// may not write, that fails at every read with "attempt to write a
// readonly database"; one read here finds it at open instead, and says
// what to do. Other failures of the read are left to the reads.
Result<void, StorageError> check_readonly_readable(sqlite3* db) {
  if (sqlite3_exec(db, "select 1 from sqlite_master limit 1", nullptr, nullptr, nullptr) == SQLITE_OK) return {};
  const int code = sqlite3_extended_errcode(db);
  if (code != SQLITE_READONLY_DIRECTORY && code != SQLITE_READONLY_CANTINIT) return {};
  const char* name = sqlite3_db_filename(db, "main");
  const std::string file = name ? name : "";
  const size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  return Err{sqlite_error(
      code, "cannot read " + file + " read-only: SQLite must create " + file +
                "-shm (the write-ahead log's index) beside it, and the directory " + dir +
                " is not writable; make the directory writable, or open file:" + file +
                "?immutable=1 if nothing writes the database while it is open")};
}

// A stored version as its versionstamp: 8 big-endian bytes, then 00 00.
inline Versionstamp versionstamp_of(int64_t version) {
  Versionstamp v;
  const uint64_t be = __builtin_bswap64(static_cast<uint64_t>(version));
  std::memcpy(v.bytes.data(), &be, 8);
  return v;
}

inline std::string_view column_bytes(sqlite3_stmt* s, int col) {
  const void* p = sqlite3_column_blob(s, col);
  const int n = sqlite3_column_bytes(s, col);
  return p && n > 0 ? std::string_view(static_cast<const char*>(p), size_t(n)) : std::string_view();
}

// An owned copy of a value read.
decltype(KvValue::v) owned_value(const KvValueView& view) {
  switch (view.v.index()) {
    case 0: return KvValue::V8{std::string(std::get<KvValueView::V8>(view.v).data)};
    case 1: return KvValue::Raw{std::string(std::get<KvValueView::Raw>(view.v).data)};
    default: return KvValue::U64{std::get<KvValueView::U64>(view.v).value};
  }
}

// SQLite initialises itself and seeds its random generator on first use,
// and neither step is free of data races when several threads open their
// first connections at the same moment (its "already done" flags are
// plain variables). Doing both once, under a C++ static's lock, before any
// connection is opened, leaves nothing for the racing threads to do.
bool initialise_sqlite_once() {
  static const bool ready = [] {
    if (sqlite3_initialize() != SQLITE_OK) return false;
    unsigned char seed;
    sqlite3_randomness(1, &seed);
    return true;
  }();
  return ready;
}

}  // namespace

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
    wal_limit_ = std::move(o.wal_limit_);
    private_in_memory_ = o.private_in_memory_;
  }
  return *this;
}

void Connection::limit_wal(std::unique_ptr<WalLimit> limit) {
  wal_limit_ = std::move(limit);
  wal_limit_->install(db_);
}

Connection::~Connection() {
  if (db_) sqlite3_close_v2(db_);
}

Result<Connection, StorageError> open_connection(const std::string& path, int flags) {
  if (!initialise_sqlite_once()) return Err{sqlite_failure(nullptr, SQLITE_ERROR)};
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  Connection conn(raw);  // closes a handle SQLite returned with a failure
  if (rc != SQLITE_OK) {
    if (!raw) return Err{sqlite_failure(nullptr, rc)};
    const int code = sqlite3_extended_errcode(raw);
    std::string message = sqlite3_errmsg(raw);
    if ((code & 0xff) == SQLITE_CANTOPEN) message += ": " + path;
    return Err{sqlite_error(code, std::move(message))};
  }
  sqlite3_extended_result_codes(raw, 1);
  // SQLite's default lookaside (48 KB per connection, every page of it
  // touched when the connection opens) is a third of what an idle database
  // holds; a quarter of it serves the statements run here as fast.
  rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 1200, 10);
  if (rc != SQLITE_OK) return Err{sqlite_failure(raw, rc)};
  rc = set_busy_handler(raw);
  if (rc != SQLITE_OK) return Err{sqlite_failure(raw, rc)};
  conn.limit_wal(std::make_unique<WalLimit>());
  // Without the stability guarantee SQLite re-prepares a statement whose
  // `limit ?` gets a new value, on every call.
  rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
  if (rc != SQLITE_OK) return Err{sqlite_failure(raw, rc)};
  // Other names can reach a shared database (a "memdb" file name, say), so
  // only these two are known to be private.
  conn.set_private_in_memory((flags & SQLITE_OPEN_MEMORY) != 0 || path == ":memory:");
  return conn;
}

SqliteBackend::SqliteBackend(Connection connection, std::shared_ptr<ChangeNotifier> notifier,
                             const std::array<uint8_t, 32>& seed)
    : connection_(std::move(connection)),
      statements_(connection_.get()),
      tx_(connection_.get()),
      rng_(seed),
      notifier_(std::move(notifier)) {}

SqliteBackend::~SqliteBackend() = default;

Result<std::unique_ptr<SqliteBackend>, StorageError> SqliteBackend::create(
    Connection connection, std::shared_ptr<ChangeNotifier> notifier, EngineRole role) {
  std::array<uint8_t, 32> seed;
  if (!fill_os_random(seed)) {
    return Err{StorageError::generic("Error", "Failed to read the operating system's random source",
                                           {std::strerror(errno)})};
  }
  std::unique_ptr<SqliteBackend> backend(
      new SqliteBackend(std::move(connection), std::move(notifier), seed));
  backend->role_ = role;
  if (role == EngineRole::Reader) {
    backend->readonly_ = true;
    return backend;
  }
  sqlite3* db = backend->db();
  switch (sqlite3_db_readonly(db, "main")) {
    case 1:
      backend->readonly_ = true;
      if (!backend->connection_.private_in_memory()) TRY_VOID(check_readonly_readable(db));
      return backend;
    case 0:
      break;
    default:
      return Err{StorageError::engine("The connection has no database named \"main\"")};
  }
  // A new private in-memory database receives the migrated schema as a
  // copy, which is all the migration would do to it (its journal stays in
  // memory whatever the journal mode asks for). A failed copy leaves it
  // empty, and it is migrated like any other.
  if (backend->connection_.private_in_memory() && copy_migrated_schema(db)) return backend;
  TRY_VOID(set_wal_journal_mode(db));
  TRY_VOID(migrate(backend->tx_));
  return backend;
}

Result<void, StorageError> decode_stored_value(std::string_view data, int64_t encoding,
                                                     KvValue& out) {
  TRY(const KvValueView view, decode_stored_value(data, encoding));
  out.v = owned_value(view);
  return {};
}

namespace {

// Collects the entries of a read as KvEntry lists.
class EntriesSink final : public ReadSink {
 public:
  explicit EntriesSink(std::vector<ReadRangeOutput>& ranges) : ranges_(ranges) {}
  void start() override { ranges_.clear(); }
  void begin_range(const ReadRange& range) override {
    ranges_.emplace_back().entries.reserve(std::min<uint32_t>(range.limit, 128));
  }
  void entry(std::string_view key, const KvValueView& value, const Versionstamp& versionstamp) override {
    KvEntry& e = ranges_.back().entries.emplace_back();
    e.key.assign(key);
    e.value.v = owned_value(value);
    e.versionstamp = versionstamp;
  }
  void end_range() override {}

 private:
  std::vector<ReadRangeOutput>& ranges_;
};

}  // namespace

Result<SnapshotReadResult, StorageError> SqliteBackend::snapshot_read(
    std::span<const ReadRange> ranges) {
  SnapshotReadResult out;
  EntriesSink sink(out.ranges);
  TRY(out.versionstamp, snapshot_read(ranges, sink));
  return out;
}

Result<Versionstamp, StorageError> SqliteBackend::snapshot_read(std::span<const ReadRange> ranges,
                                                                      ReadSink& sink) {
  return run_transaction([&]() -> Result<Versionstamp, StorageError> {
    sink.start();
    for (const ReadRange& range : ranges) {
      TRY(CachedStatement stmt, statements_.get(range.reverse ? kReadRangeDesc : kReadRangeAsc));
      TRY_VOID(stmt.bind_blob(1, range.start));
      TRY_VOID(stmt.bind_blob(2, range.end));
      TRY_VOID(stmt.bind_int64(3, static_cast<int64_t>(range.limit)));
      sink.begin_range(range);
      // The row loop works on the statement directly: it runs once per
      // entry read, and hands the sink views of the row's columns.
      sqlite3_stmt* s = stmt.get();
      for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return Err{sqlite_failure(db(), rc)};
        const std::string_view key = column_bytes(s, 0);
        TRY(const KvValueView value, decode_stored_value(column_bytes(s, 1), sqlite3_column_int64(s, 2)));
        sink.entry(key, value, versionstamp_of(sqlite3_column_int64(s, 3)));
      }
      sink.end_range();
    }
    TRY(CachedStatement version, statements_.get(kReadDataVersion));
    TRY(bool row, version.step());
    if (!row) return Err{StorageError::engine("Query returned no rows")};
    return versionstamp_of(version.column_int64(0));
  });
}

}  // namespace kv
