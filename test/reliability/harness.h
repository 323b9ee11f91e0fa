// Shared pieces of the reliability harnesses: the seed and scale from the
// environment (KV_SEED, KV_SCALE), a time bound, a fresh temporary
// directory, case accounting that ends with the line "N passed, M failed",
// and a few SQL helpers on plain connections.
//
// Thread-safety: Tally may be used from several threads; the rest from one.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>

namespace kv::reliability {

struct Settings {
  uint64_t seed;
  double scale;
  std::chrono::steady_clock::time_point deadline;  // stop starting new cases after it
};

// KV_SEED (default: random) and KV_SCALE (default 1); KV_TIME_LIMIT_S
// bounds the run (default `default_limit_s` times the scale). Prints them.
inline Settings read_settings(const char* harness, double default_limit_s) {
  Settings s;
  const char* seed = getenv("KV_SEED");
  s.seed = seed && *seed ? std::strtoull(seed, nullptr, 0) : std::random_device{}();
  const char* scale = getenv("KV_SCALE");
  s.scale = scale && *scale ? std::strtod(scale, nullptr) : 1.0;
  if (!(s.scale > 0)) s.scale = 1.0;
  const char* limit = getenv("KV_TIME_LIMIT_S");
  const double limit_s = limit && *limit ? std::strtod(limit, nullptr) : default_limit_s * s.scale;
  s.deadline = std::chrono::steady_clock::now() +
               std::chrono::milliseconds(int64_t(limit_s * 1000));
  std::printf("%s: seed %llu (KV_SEED), scale %g (KV_SCALE), time limit %.0f s\n", harness,
              static_cast<unsigned long long>(s.seed), s.scale, limit_s);
  std::fflush(stdout);
  return s;
}

inline bool past(const Settings& s) { return std::chrono::steady_clock::now() >= s.deadline; }

class Tally {
 public:
  // Records one case; a failure prints its description.
  void record(bool ok, const std::string& what) {
    if (ok) {
      ++passed_;
      return;
    }
    ++failed_;
    std::lock_guard lock(mu_);
    std::printf("FAILED: %s\n", what.c_str());
    std::fflush(stdout);
  }
  uint64_t failed() const { return failed_; }
  // Prints the closing line; the process's exit status.
  int finish() const {
    std::printf("%llu passed, %llu failed\n", static_cast<unsigned long long>(passed_.load()),
                static_cast<unsigned long long>(failed_.load()));
    std::fflush(stdout);
    return failed_ == 0 ? 0 : 1;
  }

 private:
  std::atomic<uint64_t> passed_{0}, failed_{0};
  std::mutex mu_;
};

class TempDir {
 public:
  explicit TempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    path_ = mkdtemp(tmpl.data()) ? tmpl : "/tmp";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A plain connection through the default VFS.
class PlainDb {
 public:
  explicit PlainDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : "out of memory";
    }
    if (db_) sqlite3_busy_timeout(db_, 5000);
  }
  ~PlainDb() { sqlite3_close_v2(db_); }
  PlainDb(const PlainDb&) = delete;
  PlainDb& operator=(const PlainDb&) = delete;
  sqlite3* get() const { return db_; }
  const std::string& error() const { return error_; }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// The first column of each row of `sql`, joined by '\n'; "error: ..." when
// the statement fails.
inline std::string query(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    return std::string("error: ") + sqlite3_errmsg(db);
  }
  std::string out;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (!out.empty()) out += '\n';
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    out += text ? reinterpret_cast<const char*>(text) : "NULL";
  }
  if (rc != SQLITE_DONE) out = std::string("error: ") + sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace kv::reliability
