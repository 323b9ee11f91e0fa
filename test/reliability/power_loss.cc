// Simulated power loss. Each case runs a short workload of atomic writes on
// a new file through the fault VFS (opening and migrating it, committing,
// sometimes closing and reopening it, with the log restarted by checkpoints
// after a few frames or at the default bound),
// cuts the power at a random mutating file operation, and reopens what the
// cut left behind: the image of each file as of its last sync plus a random
// part of the writes since. The reopened copy must pass integrity_check and
// hold every write acknowledged before the cut, each whole; a write in
// flight at the cut is all there or not there at all.
//
// KV_SEED, KV_SCALE (1: 1,000 crash points), KV_TIME_LIMIT_S.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sqlite/backend.h"
#include "test/reliability/fault_vfs.h"
#include "test/reliability/harness.h"

namespace kv::reliability {
namespace {

namespace fs = std::filesystem;

// What one case does, drawn from its seed.
struct Workload {
  int writes;
  int checkpoint_frames;  // the log's restart threshold; the engine's default is 1000
  int reopen_after;    // close and reopen after this write (-1: never)
  std::vector<int> value_sizes;

  explicit Workload(uint64_t seed) {
    std::mt19937_64 rng(seed);
    writes = 8 + int(rng() % 32);
    const int checkpoints[] = {1000, 2, 5, 16};
    checkpoint_frames = checkpoints[rng() % 4];
    reopen_after = rng() % 2 ? int(rng() % uint64_t(writes)) : -1;
    for (int w = 0; w < writes; ++w) {
      // Mostly small rows, some spilling onto overflow pages.
      value_sizes.push_back(rng() % 4 ? int(rng() % 200) : int(rng() % 9000));
    }
  }
};

std::string key_a(int w) { return "a/" + std::to_string(1000 + w); }
std::string key_b(int w) { return "b/" + std::to_string(1000 + w); }
std::string value_of(int w, int size) {
  std::string v = "token-" + std::to_string(w) + ":";
  for (int i = 0; i < size; ++i) v += char('a' + (w * 7 + i) % 26);
  return v;
}

uint64_t version_of(const Versionstamp& v) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = n << 8 | v.bytes[size_t(i)];
  return n;
}

std::unique_ptr<SqliteBackend> open_primary(const std::string& path, int restart_frames,
                                            std::string* error) {
  auto conn = open_connection(path, kOpenFlags);
  if (!conn.ok()) {
    *error = conn.error().message();
    return nullptr;
  }
  // The engine's own log bound, at a threshold that makes its RESTART
  // checkpoints (and the log starting over) frequent.
  conn.value().limit_wal(std::make_unique<WalLimit>(restart_frames));
  auto backend = SqliteBackend::create(std::move(conn).value(), ChangeNotifier::create(), EngineRole::Primary);
  if (!backend.ok()) {
    *error = backend.error().message();
    return nullptr;
  }
  return std::move(backend).value();
}

// Runs the workload until it ends or a write fails (the power went).
// `acked` gets the commit version of every acknowledged write.
void run(const Workload& wl, const std::string& uri, std::map<int, uint64_t>& acked) {
  std::string error;
  auto backend = open_primary(uri, wl.checkpoint_frames, &error);
  if (!backend) return;
  for (int w = 0; w < wl.writes; ++w) {
    const std::string a = key_a(w), b = key_b(w), value = value_of(w, wl.value_sizes[size_t(w)]);
    const std::string last = std::to_string(1000 + w);
    AtomicWrite write;
    write.mutations.push_back(Mutation{a, MutationSet{KvValueView{KvValueView::Raw{value}}}, std::nullopt});
    write.mutations.push_back(Mutation{b, MutationSet{KvValueView{KvValueView::Raw{value}}}, std::nullopt});
    write.mutations.push_back(Mutation{"count", MutationSum{KvValueView{KvValueView::U64{1}}, {}, {}, false}, std::nullopt});
    write.mutations.push_back(Mutation{"last", MutationSet{KvValueView{KvValueView::Raw{last}}}, std::nullopt});
    if (w % 3 == 0) write.enqueues.push_back(Enqueue{value, UtcTimestamp{w}, {a}, std::nullopt});
    auto entries = backend->atomic_write_batched(std::span<const AtomicWrite>(&write, 1));
    if (!entries[0].ok() || !entries[0].value()) return;
    acked[w] = version_of(*entries[0].value());
    if (w == wl.reopen_after) {
      backend.reset();
      backend = open_primary(uri, wl.checkpoint_frames, &error);
      if (!backend) return;
    }
  }
}

struct Row {
  std::string value;
  int64_t version;
};

std::map<std::string, Row> read_kv(sqlite3* db) {
  std::map<std::string, Row> rows;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "select k, v, version from kv", -1, &s, nullptr);
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    std::string k(static_cast<const char*>(sqlite3_column_blob(s, 0)), size_t(sqlite3_column_bytes(s, 0)));
    const void* v = sqlite3_column_blob(s, 1);
    rows[k] = Row{std::string(v ? static_cast<const char*>(v) : "", size_t(sqlite3_column_bytes(s, 1))),
                  sqlite3_column_int64(s, 2)};
  }
  sqlite3_finalize(s);
  return rows;
}

// Reopens the copy the cut left behind through the engine (which recovers
// the WAL and migrates) and checks it. Returns what is wrong, or "".
std::string verify(const Workload& wl, const std::string& copy, const std::map<int, uint64_t>& acked) {
  std::string error;
  auto backend = open_primary(copy, 1000, &error);
  if (!backend) return "reopen failed: " + error;
  sqlite3* db = backend->db();
  const std::string integrity = query(db, "pragma integrity_check");
  if (integrity != "ok") return "integrity_check: " + integrity;
  if (query(db, "select version from migration_state where k = 0") != "3") return "schema not migrated";
  const auto rows = read_kv(db);
  int present = 0, highest = -1;
  for (int w = 0; w < wl.writes; ++w) {
    const auto a = rows.find(key_a(w)), b = rows.find(key_b(w));
    const std::string expected = value_of(w, wl.value_sizes[size_t(w)]);
    const bool has_a = a != rows.end(), has_b = b != rows.end();
    if (has_a != has_b) return "write " + std::to_string(w) + " half there";
    const auto ack = acked.find(w);
    if (!has_a) {
      if (ack != acked.end()) return "acknowledged write " + std::to_string(w) + " lost";
      continue;
    }
    if (a->second.value != expected || b->second.value != expected) {
      return "write " + std::to_string(w) + " has a damaged value";
    }
    if (ack != acked.end() && uint64_t(a->second.version) != ack->second) {
      return "write " + std::to_string(w) + " has another version than acknowledged";
    }
    if (ack == acked.end() && w != int(acked.size())) {
      return "write " + std::to_string(w) + " present though never attempted";
    }
    ++present;
    highest = w;
  }
  const auto count = rows.find("count");
  uint64_t counted = 0;
  if (count != rows.end() && count->second.value.size() == 8) {
    std::memcpy(&counted, count->second.value.data(), 8);
  }
  if (counted != uint64_t(present)) {
    return "counter " + std::to_string(counted) + " but " + std::to_string(present) + " writes present";
  }
  const auto last = rows.find("last");
  if (present > 0 && (last == rows.end() || last->second.value != std::to_string(1000 + highest))) {
    return "'last' does not name the latest write present";
  }
  int enqueued = 0;
  for (int w = 0; w <= highest; w += 3) ++enqueued;
  if (query(db, "select count(*) from queue") != std::to_string(enqueued)) {
    return "queue rows do not match the writes present";
  }
  if (!acked.empty()) {
    const std::string version = query(db, "select version from data_version where k = 0");
    if (std::stoull(version) < acked.rbegin()->second) return "data version went back";
  }
  return "";
}

void write_images(const std::string& from_dir, const std::string& to_dir,
                  const std::map<std::string, std::string>& images) {
  fs::create_directories(to_dir);
  for (const auto& [path, image] : images) {
    if (fs::path(path).parent_path() != fs::path(from_dir)) continue;
    std::ofstream(to_dir + "/" + fs::path(path).filename().string(), std::ios::binary) << image;
  }
}

}  // namespace
}  // namespace kv::reliability

int main() {
  using namespace kv::reliability;
  const Settings settings = read_settings("power_loss", 600);
  const uint64_t cases = std::max<uint64_t>(1, uint64_t(1000 * settings.scale));
  FaultVfs& vfs = FaultVfs::instance();
  Tally tally;
  TempDir root("kv-power-loss");
  uint64_t ran = 0, ops_total = 0, acked_total = 0, mid_open = 0;
  for (uint64_t i = 0; i < cases && !past(settings); ++i, ++ran) {
    const uint64_t seed = settings.seed * 1000003 + i;
    const Workload wl(seed);
    const std::string dir = root.file("case-" + std::to_string(i));
    const std::string db = dir + "/kv.db";
    fs::create_directories(dir);

    // Measure the workload's operations, then cut the power at one of them
    // (or just after the last).
    vfs.reset();
    vfs.arm_crash(UINT64_MAX, seed);
    std::map<int, uint64_t> dry;
    run(wl, fault_vfs_uri(db), dry);
    const uint64_t total = vfs.mutating_ops();
    ops_total += total;
    fs::remove_all(dir);
    fs::create_directories(dir);

    std::mt19937_64 rng(seed);
    const uint64_t crash_at = 1 + rng() % (total + 1);
    vfs.reset();
    vfs.arm_crash(crash_at, seed ^ 0x9e3779b97f4a7c15ull);
    std::map<int, uint64_t> acked;
    run(wl, fault_vfs_uri(db), acked);
    vfs.crash_now();
    if (acked.empty()) ++mid_open;
    acked_total += acked.size();
    write_images(dir, dir + "/after-cut", vfs.crash_images());
    vfs.reset();
    const std::string problem = verify(wl, dir + "/after-cut/kv.db", acked);
    tally.record(problem.empty(), "case " + std::to_string(i) + " (seed " + std::to_string(seed) +
                                      ", cut at operation " + std::to_string(crash_at) + " of " +
                                      std::to_string(total) + "): " + problem);
    fs::remove_all(dir);
  }
  std::printf("%llu crash points, %llu mutating file operations measured, %llu acknowledged writes "
              "checked, %llu cuts before the first acknowledgement\n",
              static_cast<unsigned long long>(ran), static_cast<unsigned long long>(ops_total),
              static_cast<unsigned long long>(acked_total), static_cast<unsigned long long>(mid_open));
  return tally.finish();
}
