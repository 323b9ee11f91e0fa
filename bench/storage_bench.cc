// The storage engine against the same statements issued directly through
// the SQLite C API, on one file database in a temporary directory:
//   - a point read (one key, limit 1) and a 100-entry range read, each with
//     the data_version read, in BEGIN DEFERRED ... COMMIT;
//   - an atomic write of one Set of a 100-byte value (version increment
//     and upsert, committed with a flush), alone and in batches of 64
//     (Engine only), on the file and in memory.
// The raw side prepares its statements once and copies keys and values out
// as the engine does, so the difference is the engine's own overhead
// (statement cache look-ups, result types, the per-write savepoint).
// Compare Engine/X with Raw/X in one run; run with repetitions (or random
// interleaving), as the machine is noisy.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sqlite/backend.h"

namespace {

constexpr int kKeys = 1000;

std::string key_of(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "key%06d", i);
  return buf;
}

// One database file for the whole run: migrated and filled by the engine.
struct Database {
  std::string dir;
  std::string path;
  std::vector<std::string> keys;     // sorted
  std::vector<std::string> key_ends; // key + "\0": the exclusive end of a point read
  std::string value = std::string(100, 'v');

  Database() {
    char tmpl[] = "/tmp/kv-storage-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/bench.db";
    for (int i = 0; i < kKeys; ++i) {
      keys.push_back(key_of(i));
      key_ends.push_back(keys.back() + std::string(1, '\0'));
    }
    auto backend = open();
    std::vector<kv::AtomicWrite> batch(1);
    for (const std::string& k : keys) {
      batch[0].mutations.push_back(
          kv::Mutation{k, kv::MutationSet{kv::KvValueView{kv::KvValueView::Raw{value}}}, {}});
    }
    auto entries = backend->atomic_write_batched(batch);
    if (!entries[0].ok()) std::abort();
  }
  ~Database() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::unique_ptr<kv::SqliteBackend> open() const {
    auto conn = kv::open_connection(path, kv::kOpenFlags);
    if (!conn.ok()) std::abort();
    auto backend = kv::SqliteBackend::create(std::move(conn).value(), kv::ChangeNotifier::create(), kv::EngineRole::Primary);
    if (!backend.ok()) std::abort();
    return std::move(backend).value();
  }
};

Database& db() {
  static Database* d = new Database();
  return *d;
}

// ---- the engine ----

void read_engine(benchmark::State& state, uint32_t limit) {
  auto backend = db().open();
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % (kKeys - 100);
    kv::ReadRange range{db().keys[k], limit == 1 ? db().key_ends[k] : std::string_view("\xff"),
                        limit, false};
    auto r = backend->snapshot_read(std::span(&range, 1));
    if (!r.ok() || r->ranges[0].entries.size() != limit) std::abort();
    benchmark::DoNotOptimize(r);
  }
}

void BM_Engine_PointRead(benchmark::State& state) { read_engine(state, 1); }
void BM_Engine_Range100(benchmark::State& state) { read_engine(state, 100); }

// Batches of state.range(0) single-key writes, as the service groups
// writes that arrive together (one transaction, one commit); counts writes.
void write_engine(benchmark::State& state, std::unique_ptr<kv::SqliteBackend> backend) {
  const auto writes = static_cast<size_t>(state.range(0));
  std::vector<kv::AtomicWrite> batch(writes);
  for (kv::AtomicWrite& w : batch) {
    w.mutations.push_back(kv::Mutation{
        "", kv::MutationSet{kv::KvValueView{kv::KvValueView::Raw{db().value}}}, {}});
  }
  int i = 0;
  for (auto _ : state) {
    for (kv::AtomicWrite& w : batch) w.mutations[0].key = db().keys[i++ % kKeys];
    auto entries = backend->atomic_write_batched(batch);
    for (const auto& e : entries) {
      if (!e.ok()) std::abort();
    }
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * writes));
}

void BM_Engine_Write(benchmark::State& state) { write_engine(state, db().open()); }

// An in-memory database: what a write costs in the engine without the flush.
void BM_Engine_WriteMemory(benchmark::State& state) {
  auto conn = kv::open_connection(":memory:", kv::kOpenFlagsInMemory);
  if (!conn.ok()) std::abort();
  auto backend = kv::SqliteBackend::create(std::move(conn).value(), kv::ChangeNotifier::create(), kv::EngineRole::Primary);
  if (!backend.ok()) std::abort();
  write_engine(state, std::move(backend).value());
}

// ---- the same statements through the C API ----

struct Raw {
  sqlite3* db = nullptr;
  sqlite3_stmt *begin, *commit, *range, *version, *raise, *upsert;

  Raw() {
    if (sqlite3_open_v2(::db().path.c_str(), &db, kv::kOpenFlags, nullptr) != SQLITE_OK) std::abort();
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    begin = prepare("BEGIN DEFERRED");
    commit = prepare("COMMIT");
    range = prepare(
        "select k, v, v_encoding, version from kv where k >= ? and k < ? order by k asc limit ?");
    version = prepare("select version from data_version where k = 0");
    raise = prepare("update data_version set version = version + ? where k = 0 returning version");
    upsert = prepare(
        "insert into kv (k, v, v_encoding, version, expiration_ms) values (:k, :v, :v_encoding, "
        ":version, :expiration_ms) on conflict(k) do update set v = :v, v_encoding = "
        ":v_encoding, version = :version, expiration_ms = :expiration_ms");
  }
  ~Raw() {
    for (sqlite3_stmt* s : {begin, commit, range, version, raise, upsert}) sqlite3_finalize(s);
    sqlite3_close_v2(db);
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) std::abort();
    return s;
  }
  static void run(sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    sqlite3_reset(s);
  }
};

struct RawEntry {
  std::string key, value;
  int64_t encoding, version;
};

void read_raw(benchmark::State& state, uint32_t limit) {
  Raw raw;
  int i = 0;
  for (auto _ : state) {
    const int k = i++ % (kKeys - 100);
    const std::string& start = db().keys[k];
    std::string_view end = limit == 1 ? std::string_view(db().key_ends[k]) : "\xff";
    Raw::run(raw.begin);
    std::vector<RawEntry> entries;
    entries.reserve(limit);
    sqlite3_bind_blob(raw.range, 1, start.data(), int(start.size()), SQLITE_STATIC);
    sqlite3_bind_blob(raw.range, 2, end.data(), int(end.size()), SQLITE_STATIC);
    sqlite3_bind_int64(raw.range, 3, limit);
    while (sqlite3_step(raw.range) == SQLITE_ROW) {
      entries.push_back(RawEntry{
          std::string(static_cast<const char*>(sqlite3_column_blob(raw.range, 0)),
                      size_t(sqlite3_column_bytes(raw.range, 0))),
          std::string(static_cast<const char*>(sqlite3_column_blob(raw.range, 1)),
                      size_t(sqlite3_column_bytes(raw.range, 1))),
          sqlite3_column_int64(raw.range, 2), sqlite3_column_int64(raw.range, 3)});
    }
    sqlite3_reset(raw.range);
    if (sqlite3_step(raw.version) != SQLITE_ROW) std::abort();
    benchmark::DoNotOptimize(sqlite3_column_int64(raw.version, 0));
    sqlite3_reset(raw.version);
    Raw::run(raw.commit);
    if (entries.size() != limit) std::abort();
    benchmark::DoNotOptimize(entries);
  }
}

void BM_Raw_PointRead(benchmark::State& state) { read_raw(state, 1); }
void BM_Raw_Range100(benchmark::State& state) { read_raw(state, 100); }

void BM_Raw_Write(benchmark::State& state) {
  Raw raw;
  const std::string& value = db().value;
  int i = 0;
  for (auto _ : state) {
    const std::string& key = db().keys[i++ % kKeys];
    Raw::run(raw.begin);
    sqlite3_bind_int64(raw.raise, 1, 1 + i % 9);
    if (sqlite3_step(raw.raise) != SQLITE_ROW) std::abort();
    const int64_t version = sqlite3_column_int64(raw.raise, 0);
    sqlite3_reset(raw.raise);
    sqlite3_bind_blob(raw.upsert, 1, key.data(), int(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(raw.upsert, 2, value.data(), int(value.size()), SQLITE_STATIC);
    sqlite3_bind_int64(raw.upsert, 3, 3);
    sqlite3_bind_int64(raw.upsert, 4, version);
    sqlite3_bind_int64(raw.upsert, 5, -1);
    Raw::run(raw.upsert);
    Raw::run(raw.commit);
  }
}

}  // namespace

BENCHMARK(BM_Engine_PointRead);
BENCHMARK(BM_Raw_PointRead);
BENCHMARK(BM_Engine_Range100);
BENCHMARK(BM_Raw_Range100);
BENCHMARK(BM_Engine_Write)->UseRealTime()->Arg(1)->Arg(64);
BENCHMARK(BM_Raw_Write)->UseRealTime();
BENCHMARK(BM_Engine_WriteMemory)->Arg(1)->Arg(64);

BENCHMARK_MAIN();
