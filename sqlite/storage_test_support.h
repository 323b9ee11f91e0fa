// Test helpers for the storage engine tests: a temporary directory per
// test, backends on real SQLite files or in-memory databases, SQL helpers
// that render query results as one string, and builders for writes.
//
// Thread-safety: none needed; tests only.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "proto/test_util.h"
#include "sqlite/backend.h"

namespace kv {

// One message taken as a lone consumer's request takes it.
struct DequeuedOne {
  std::optional<DequeuedMessage> message;
  std::optional<int64_t> next_ready_ms;
};
inline Result<DequeuedOne, StorageError> dequeue_single(SqliteBackend& backend, int64_t now_ms) {
  TRY(QueueDequeueBatch batch, backend.queue_dequeue_batched(now_ms, 1));
  DequeuedOne out;
  out.next_ready_ms = batch.next_ready_ms;
  if (!batch.messages.empty()) out.message = std::move(batch.messages.front());
  return out;
}

}  // namespace kv

namespace kv::testing {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kv-storage-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline std::unique_ptr<SqliteBackend> open_backend(const std::string& path, bool in_memory = false,
                                                   bool primary = true,
                                                   std::shared_ptr<ChangeNotifier> notifier = {}) {
  auto conn = open_connection(path, open_flags(in_memory));
  EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().message());
  if (!conn.ok()) return nullptr;
  if (!notifier) notifier = ChangeNotifier::create();
  auto backend = SqliteBackend::create(std::move(conn).value(), std::move(notifier),
                                       primary ? EngineRole::Primary : EngineRole::Reader);
  EXPECT_TRUE(backend.ok()) << (backend.ok() ? "" : backend.error().message());
  if (!backend.ok()) return nullptr;
  return std::move(backend).value();
}

// A plain connection for inspecting or preparing a file.
struct RawDb {
  sqlite3* db = nullptr;
  explicit RawDb(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                       SQLITE_OPEN_URI) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, flags, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
};

inline void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
}

// The rows of `sql`, one line per row, columns joined by '|'. Integers in
// decimal, text as is, blobs as x'hex', NULL as NULL.
inline std::string dump(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return {};
  }
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    if (!out.empty()) out += '\n';
    for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
      if (c) out += '|';
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_NULL: out += "NULL"; break;
        case SQLITE_INTEGER: out += std::to_string(sqlite3_column_int64(stmt, c)); break;
        case SQLITE_BLOB: {
          auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, c));
          out += "x'";
          for (int i = 0; i < sqlite3_column_bytes(stmt, c); ++i) {
            out += kHex[p[i] >> 4];
            out += kHex[p[i] & 15];
          }
          out += "'";
          break;
        }
        default: out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)); break;
      }
    }
  }
  sqlite3_finalize(stmt);
  return out;
}

inline std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- builders (views into literals or caller-owned strings) ----

inline KvValueView v8(std::string_view bytes) { return KvValueView{KvValueView::V8{bytes}}; }
inline KvValueView raw(std::string_view bytes) { return KvValueView{KvValueView::Raw{bytes}}; }
inline KvValueView u64(uint64_t n) { return KvValueView{KvValueView::U64{n}}; }

inline Mutation set_m(std::string_view key, KvValueView value) {
  return Mutation{key, MutationSet{value}, std::nullopt};
}
inline Mutation delete_m(std::string_view key) { return Mutation{key, MutationDelete{}, std::nullopt}; }
inline Mutation sum_m(std::string_view key, KvValueView value, std::string_view min = {},
                      std::string_view max = {}, bool clamp = false) {
  return Mutation{key, MutationSum{value, min, max, clamp}, std::nullopt};
}
inline Mutation min_m(std::string_view key, KvValueView value) {
  return Mutation{key, MutationMin{value}, std::nullopt};
}
inline Mutation max_m(std::string_view key, KvValueView value) {
  return Mutation{key, MutationMax{value}, std::nullopt};
}


inline uint64_t version_of(const Versionstamp& v) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = n << 8 | v.bytes[size_t(i)];
  return n;
}

// Commits one write and returns its versionstamp (failing the test if it
// did not commit).
inline Versionstamp commit(SqliteBackend& b, const AtomicWrite& w) {
  auto entries = b.atomic_write_batched(std::span(&w, 1));
  EXPECT_EQ(entries.size(), 1u);
  if (entries.empty() || !entries[0].ok()) {
    ADD_FAILURE() << "write failed: " << (entries.empty() ? "" : entries[0].error().message());
    return {};
  }
  EXPECT_TRUE(entries[0].value().has_value()) << "a check failed";
  return entries[0].value().value_or(Versionstamp{});
}

// Counts the commits of the connection it is installed on
// (sqlite3_commit_hook) and turns the next `fails` of them into rollbacks,
// as a failed COMMIT would leave them.
struct FailingCommits {
  int fails = 0;
  int commits = 0;
  static int hook(void* self) {
    auto* f = static_cast<FailingCommits*>(self);
    ++f->commits;
    if (f->fails == 0) return 0;
    --f->fails;
    return 1;  // turns the COMMIT into a rollback
  }
};

// Writes at `path` a file whose schema version is above this module's and
// that holds none of its tables: opening it succeeds, and the first
// maintenance statement fails.
inline void write_newer_schema_file(const std::string& path) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "create table migration_state(k integer not null primary key, version integer not null);"
                         "insert into migration_state values (0, 4);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
}

}  // namespace kv::testing
