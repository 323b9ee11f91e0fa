// FaultVfs: an SQLite VFS for the reliability harnesses. It wraps the
// default (unix) VFS and is registered under the name "kvfault"; a
// connection uses it when its URI file name carries "?vfs=kvfault" (our
// connections are opened with the URI flag).
//
// Two seams, both off by default (then every call passes straight through):
//
// - Power loss. For every file opened through it, the shim keeps the
//   file's image as of its last sync and the writes and truncations made
//   since. Syncs are recorded, not passed on (the harness decides what is
//   durable, so the real disk need not be flushed). At crash point N (the
//   N-th write, sync or truncate counted since arm_crash) it composes each
//   file as a power cut would leave it: the synced image plus a random
//   subset of the later writes, each applied whole, torn at 512-byte
//   sectors, or dropped. From then on every write, sync and truncate fails
//   with an I/O error, so nothing more can be acknowledged. The -shm file
//   is not tracked: it is rebuilt from the WAL on recovery.
//
// - Injected faults. Operation N (counted over the kinds the fault names,
//   since arm_fault) fails with the given code, once or from then on.
//
// Thread-safety: every member is safe to call from any thread (connections
// on worker threads go through it while a harness arms and disarms it).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace kv::reliability {

inline constexpr const char* kFaultVfsName = "kvfault";

// "file:{path}?vfs=kvfault".
std::string fault_vfs_uri(const std::string& path);

class FaultVfs {
 public:
  // The process-wide shim, registered on first use.
  static FaultVfs& instance();

  enum Op : unsigned { kRead = 1, kWrite = 2, kSync = 4, kTruncate = 8, kFileSize = 16 };

  struct Fault {
    unsigned ops = kRead | kWrite | kSync | kTruncate | kFileSize;  // kinds counted and failed
    uint64_t at = 1;          // the first failing operation, counted from 1
    bool persistent = false;  // false: only operation `at` fails
    bool disk_full = false;   // true: SQLITE_FULL; false: the kind's SQLITE_IOERR_* code
  };

  // Forgets every tracked file and disarms both seams.
  void reset();

  // ---- power loss ----
  // Crash at the n-th mutating operation from now (0: never); `seed`
  // decides which writes since the last sync survive.
  void arm_crash(uint64_t n, uint64_t seed);
  // Crashes now, if not crashed yet (the power goes at the end of a run).
  void crash_now();
  bool crashed() const;
  // Mutating operations counted since arm_crash.
  uint64_t mutating_ops() const;
  // After the crash: the surviving image of each tracked file, by path.
  std::map<std::string, std::string> crash_images() const;

  // ---- injected faults ----
  void arm_fault(const Fault& fault);
  void disarm_fault();
  // Operations of the fault's kinds counted since arm_fault (also counted
  // with `at` beyond reach, to measure a scenario).
  uint64_t fault_ops() const;
  // Operations that failed since arm_fault.
  uint64_t faults_fired() const;

  // ---- called by the shim's file methods ----
  struct Pending {
    bool truncate;
    int64_t offset;  // write offset, or the new size of a truncate
    std::string data;
  };
  struct FileImage {
    std::string synced;
    std::vector<Pending> pending;
  };
  // 0 to go ahead, or the code to fail the operation with.
  int before(Op op);
  void track_open(const std::string& path, std::string existing);
  bool tracked(const std::string& path) const;
  void record_write(const std::string& path, int64_t offset, const void* data, int n);
  void record_truncate(const std::string& path, int64_t size);
  void record_sync(const std::string& path);
  void record_delete(const std::string& path);

 private:
  FaultVfs() = default;
  void crash_locked();

  mutable std::mutex mu_;
  std::map<std::string, FileImage> files_;  // guarded by mu_
  uint64_t crash_at_ = 0;                   // guarded by mu_
  uint64_t mutating_ = 0;                   // guarded by mu_
  bool crashed_ = false;                    // guarded by mu_
  std::mt19937_64 crash_rng_;               // guarded by mu_
  std::map<std::string, std::string> crash_images_;  // guarded by mu_
  bool fault_armed_ = false;                // guarded by mu_
  Fault fault_;                             // guarded by mu_
  uint64_t fault_ops_ = 0;                  // guarded by mu_
  uint64_t fired_ = 0;                      // guarded by mu_
};

}  // namespace kv::reliability
