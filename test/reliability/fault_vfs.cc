/*
 * Puts a layer between SQLite and its default VFS that can fail file operations on demand and work
 * out what a power cut would leave of the database files. Reads, writes, truncates, syncs and size
 * queries on the main database, WAL and rollback journal first ask before() for a verdict. What
 * then succeeds and changes a file, or syncs it, is recorded in the one shared FaultVfs. Writes
 * gather per path as pending, a sync folds them into the synced image, and a crash mixes the two
 * under a seed. A crash has to be armed before the files are opened, since images are kept only
 * from then on.
 */
#include "test/reliability/fault_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace kv::reliability {

namespace {

sqlite3_vfs* g_real = nullptr;  // the default VFS, set once at registration

// The shim's file: SQLite allocates szOsFile bytes; the wrapped file of the
// real VFS lives right behind this header.
struct ShimFile {
  // Must stay the first member: SQLite holds only a sqlite3_file pointer, and shim() casts it back
  // to the whole header.
  sqlite3_file base;
  std::string* path;  // owned; null for files that are not tracked
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
// real() points just past the header, so a header size that is not a multiple of 8 would leave the
// wrapped file misaligned.
static_assert(sizeof(ShimFile) % 8 == 0);

ShimFile* shim(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f); }
FaultVfs& vfs() { return FaultVfs::instance(); }

// A file with a null path skips before() altogether, so temporary files neither fail nor shift the
// operation counts.
int fail_or(ShimFile* f, FaultVfs::Op op) { return f->path ? vfs().before(op) : 0; }

// Frees the handle's path but leaves the FaultVfs entry alone: writes not yet synced stay pending
// after a close, for a later crash or reopen to find.
int x_close(sqlite3_file* f) {
  ShimFile* s = shim(f);
  int rc = s->real()->pMethods->xClose(s->real());
  delete s->path;
  s->path = nullptr;
  return rc;
}

int x_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  ShimFile* s = shim(f);
  if (int rc = fail_or(s, FaultVfs::kRead)) return rc;
  return s->real()->pMethods->xRead(s->real(), buf, n, off);
}

// The verdict comes before the real write, so a failed write leaves the file on disk unchanged;
// recording comes after it, so the pending list holds only writes that succeeded.
int x_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  ShimFile* s = shim(f);
  if (int rc = fail_or(s, FaultVfs::kWrite)) return rc;
  int rc = s->real()->pMethods->xWrite(s->real(), buf, n, off);
  if (rc == SQLITE_OK && s->path) vfs().record_write(*s->path, off, buf, n);
  return rc;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  ShimFile* s = shim(f);
  if (int rc = fail_or(s, FaultVfs::kTruncate)) return rc;
  int rc = s->real()->pMethods->xTruncate(s->real(), size);
  if (rc == SQLITE_OK && s->path) vfs().record_truncate(*s->path, size);
  return rc;
}

// What is durable is decided by the shim, not by the disk, so a sync is
// recorded and not passed on: the harnesses run thousands of commits.
int x_sync(sqlite3_file* f, int flags) {
  ShimFile* s = shim(f);
  if (!s->path) return s->real()->pMethods->xSync(s->real(), flags);
  if (int rc = vfs().before(FaultVfs::kSync)) return rc;
  vfs().record_sync(*s->path);
  return SQLITE_OK;
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  ShimFile* s = shim(f);
  if (int rc = fail_or(s, FaultVfs::kFileSize)) return rc;
  return s->real()->pMethods->xFileSize(s->real(), size);
}

int x_lock(sqlite3_file* f, int l) { return shim(f)->real()->pMethods->xLock(shim(f)->real(), l); }
int x_unlock(sqlite3_file* f, int l) { return shim(f)->real()->pMethods->xUnlock(shim(f)->real(), l); }
int x_check_reserved(sqlite3_file* f, int* out) {
  return shim(f)->real()->pMethods->xCheckReservedLock(shim(f)->real(), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
  return shim(f)->real()->pMethods->xFileControl(shim(f)->real(), op, arg);
}
int x_sector_size(sqlite3_file* f) { return shim(f)->real()->pMethods->xSectorSize(shim(f)->real()); }
int x_device_characteristics(sqlite3_file* f) {
  return shim(f)->real()->pMethods->xDeviceCharacteristics(shim(f)->real());
}
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return shim(f)->real()->pMethods->xShmMap(shim(f)->real(), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return shim(f)->real()->pMethods->xShmLock(shim(f)->real(), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { shim(f)->real()->pMethods->xShmBarrier(shim(f)->real()); }
int x_shm_unmap(sqlite3_file* f, int del) {
  return shim(f)->real()->pMethods->xShmUnmap(shim(f)->real(), del);
}
int x_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return shim(f)->real()->pMethods->xFetch(shim(f)->real(), off, n, out);
}
int x_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return shim(f)->real()->pMethods->xUnfetch(shim(f)->real(), off, p);
}

// The order is that of sqlite3_io_methods. Version 3 tells SQLite that the shared-memory and fetch
// methods are present; they forward unchecked, so the wrapped file has to provide them too.
const sqlite3_io_methods kMethods = {
    3,          x_close,          x_read,        x_write,          x_truncate,
    x_sync,     x_file_size,      x_lock,        x_unlock,         x_check_reserved,
    x_file_control, x_sector_size, x_device_characteristics, x_shm_map, x_shm_lock,
    x_shm_barrier, x_shm_unmap,   x_fetch,       x_unfetch,
};

// The database, its WAL and its rollback journal are what a power cut can
// leave behind; temporary files do not matter after one.
constexpr int kTrackedTypes = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL;

// Takes the wrapped file rather than the shim's, so reading the starting image goes past before()
// and is not counted as a read.
std::string read_all(sqlite3_file* f) {
  sqlite3_int64 size = 0;
  if (f->pMethods->xFileSize(f, &size) != SQLITE_OK || size <= 0) return {};
  std::string out(size_t(size), '\0');
  if (f->pMethods->xRead(f, out.data(), int(size), 0) != SQLITE_OK) return {};
  return out;
}

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  ShimFile* s = shim(f);
  // SQLite calls xClose only when pMethods is set, so a failed open, which returns with it still
  // null, never reaches x_close.
  s->base.pMethods = nullptr;
  s->path = nullptr;
  int rc = g_real->xOpen(g_real, name, s->real(), flags, out_flags);
  if (rc != SQLITE_OK) return rc;
  s->base.pMethods = &kMethods;
  if (name && (flags & kTrackedTypes)) {
    s->path = new std::string(name);
    // Only the first open takes the disk contents as the durable image. On a reopen the disk also
    // holds unsynced writes, and reading it again would make them count as synced.
    if (!vfs().tracked(*s->path)) vfs().track_open(*s->path, read_all(s->real()));
  }
  return SQLITE_OK;
}

int v_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  // Deletes do not go through before(): they are not counted as mutating operations and still
  // reach the disk after a crash.
  vfs().record_delete(name);
  return g_real->xDelete(g_real, name, sync_dir);
}
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int v_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
int v_randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int v_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int v_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int v_last_error(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int v_current_time64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}

sqlite3_vfs make_vfs() {
  // Has to run before the shim is registered and finds the VFS that all callbacks forward to.
  g_real = sqlite3_vfs_find(nullptr);
  sqlite3_vfs v{};
  v.iVersion = 2;
  // Room for the header plus whatever the wrapped VFS needs for its own file, which real() places
  // behind it.
  v.szOsFile = int(sizeof(ShimFile)) + g_real->szOsFile;
  v.mxPathname = g_real->mxPathname;
  v.zName = kFaultVfsName;
  v.xOpen = v_open;
  v.xDelete = v_delete;
  v.xAccess = v_access;
  v.xFullPathname = v_full_pathname;
  v.xDlOpen = g_real->xDlOpen;
  v.xDlError = g_real->xDlError;
  v.xDlSym = g_real->xDlSym;
  v.xDlClose = g_real->xDlClose;
  v.xRandomness = v_randomness;
  v.xSleep = v_sleep;
  v.xCurrentTime = v_current_time;
  v.xGetLastError = v_last_error;
  v.xCurrentTimeInt64 = v_current_time64;
  return v;
}

int fault_code(FaultVfs::Op op, bool disk_full) {
  if (disk_full) return SQLITE_FULL;
  switch (op) {
    case FaultVfs::kRead: return SQLITE_IOERR_READ;
    case FaultVfs::kWrite: return SQLITE_IOERR_WRITE;
    case FaultVfs::kSync: return SQLITE_IOERR_FSYNC;
    case FaultVfs::kTruncate: return SQLITE_IOERR_TRUNCATE;
    case FaultVfs::kFileSize: return SQLITE_IOERR_FSTAT;
  }
  return SQLITE_IOERR;
}

// Grows the image with zeros when the write starts past its end, as happens when an earlier write
// was dropped: 50 bytes at offset 200 on a 100-byte image give 250 bytes, with 100 to 199 zero.
void apply_write(std::string& image, int64_t offset, std::string_view data) {
  const size_t end = size_t(offset) + data.size();
  if (image.size() < end) image.resize(end, '\0');
  std::memcpy(image.data() + offset, data.data(), data.size());
}

void apply_pending(std::string& image, const FaultVfs::Pending& p) {
  if (p.truncate) {
    // For a truncate, offset is the new size. The image may be shorter than that if earlier writes
    // were lost, and is then padded with zeros.
    image.resize(size_t(p.offset), '\0');
  } else {
    apply_write(image, p.offset, p.data);
  }
}

}  // namespace

std::string fault_vfs_uri(const std::string& path) {
  return "file:" + path + "?vfs=" + kFaultVfsName;
}

// Must have run once before a connection names the VFS, or SQLite will not find it.
FaultVfs& FaultVfs::instance() {
  static FaultVfs* instance = [] {
    // Static because SQLite keeps the pointer it is given at registration.
    static sqlite3_vfs v = make_vfs();
    // The 0 leaves the default VFS as it is, so only connections that ask for the shim by name use
    // it.
    sqlite3_vfs_register(&v, 0);
    return new FaultVfs();
  }();
  return *instance;
}

// Handles still open keep working, but their later writes find no entry here and are not recorded.
void FaultVfs::reset() {
  std::lock_guard lock(mu_);
  files_.clear();
  crash_at_ = 0;
  mutating_ = 0;
  crashed_ = false;
  crash_images_.clear();
  fault_armed_ = false;
  fault_ops_ = 0;
  fired_ = 0;
}

// Restarts the count and the random sequence but keeps the tracked files and old images; reset()
// clears those between runs.
void FaultVfs::arm_crash(uint64_t n, uint64_t seed) {
  std::lock_guard lock(mu_);
  crash_at_ = n;
  mutating_ = 0;
  crashed_ = false;
  crash_rng_.seed(seed);
}

void FaultVfs::crash_now() {
  std::lock_guard lock(mu_);
  if (!crashed_) crash_locked();
}

bool FaultVfs::crashed() const {
  std::lock_guard lock(mu_);
  return crashed_;
}

uint64_t FaultVfs::mutating_ops() const {
  std::lock_guard lock(mu_);
  return mutating_;
}

std::map<std::string, std::string> FaultVfs::crash_images() const {
  std::lock_guard lock(mu_);
  return crash_images_;
}

// Each write since the last sync survives whole, torn (each of its 512-byte
// sectors kept or lost on its own), or not at all; a truncation survives or
// not. Later writes land over earlier ones in their order.
void FaultVfs::crash_locked() {
  crashed_ = true;
  crash_images_.clear();
  // The map is walked in path order and each choice draws from the seeded generator, so the same
  // seed, paths and operations give the same images.
  for (const auto& [path, file] : files_) {
    std::string image = file.synced;
    for (const Pending& p : file.pending) {
      if (p.truncate) {
        if (crash_rng_() & 1) apply_pending(image, p);
        continue;
      }
      switch (crash_rng_() % 3) {
        case 0:
          apply_pending(image, p);
          break;
        case 1: {
          int64_t pos = p.offset;
          const int64_t end = p.offset + int64_t(p.data.size());
          while (pos < end) {
            // Cuts at sector boundaries of the file, not of the write: 600 bytes at offset 1000
            // split into 1000-1024, 1024-1536 and 1536-1600, each with its own coin toss.
            const int64_t sector_end = std::min(end, (pos / 512 + 1) * 512);
            if (crash_rng_() & 1) {
              apply_write(image, pos,
                          std::string_view(p.data).substr(size_t(pos - p.offset), size_t(sector_end - pos)));
            }
            pos = sector_end;
          }
          break;
        }
        default:
          break;
      }
    }
    crash_images_[path] = std::move(image);
  }
}

void FaultVfs::arm_fault(const Fault& fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
  fault_armed_ = true;
  fault_ops_ = 0;
  fired_ = 0;
}

// Keeps both counters, so they can still be read after the fault is off.
void FaultVfs::disarm_fault() {
  std::lock_guard lock(mu_);
  fault_armed_ = false;
}

uint64_t FaultVfs::fault_ops() const {
  std::lock_guard lock(mu_);
  return fault_ops_;
}

uint64_t FaultVfs::faults_fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

// The crash check comes first, so an operation it fails does not count towards the injected fault.
int FaultVfs::before(Op op) {
  std::lock_guard lock(mu_);
  if (op != kRead && op != kFileSize && crash_at_ != 0) {
    if (crashed_) return fault_code(op, false);
    // The operation that reaches the crash point fails before it is carried out or recorded. With
    // a crash at 3 and the sequence write, write, sync, the sync is lost and both writes are still
    // pending.
    if (++mutating_ == crash_at_) {
      crash_locked();
      return fault_code(op, false);
    }
  }
  // A disk-full fault counts and fails writes alone, whatever other kinds it names.
  if (fault_armed_ && (fault_.ops & op) && !(fault_.disk_full && op != kWrite)) {
    const uint64_t n = ++fault_ops_;
    // With at = 3, operations 1 and 2 pass and 3 fails; 4 and later fail only if the fault is
    // persistent.
    if (n == fault_.at || (fault_.persistent && n > fault_.at)) {
      ++fired_;
      return fault_code(op, fault_.disk_full);
    }
  }
  return 0;
}

void FaultVfs::track_open(const std::string& path, std::string existing) {
  std::lock_guard lock(mu_);
  if (crash_at_ == 0) return;
  // The caller's tracked() check released the lock, so another thread may have added the path
  // since; try_emplace then keeps the existing entry and its pending writes.
  files_.try_emplace(path, FileImage{std::move(existing), {}});
}

bool FaultVfs::tracked(const std::string& path) const {
  std::lock_guard lock(mu_);
  return files_.contains(path);
}

void FaultVfs::record_write(const std::string& path, int64_t offset, const void* data, int n) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  // A write let through by before() can finish after another thread has crashed the run; the
  // images are already composed, so it is ignored.
  if (it == files_.end() || crashed_) return;
  it->second.pending.push_back(Pending{false, offset, std::string(static_cast<const char*>(data), size_t(n))});
}

void FaultVfs::record_truncate(const std::string& path, int64_t size) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end() || crashed_) return;
  it->second.pending.push_back(Pending{true, size, {}});
}

void FaultVfs::record_sync(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = files_.find(path);
  if (it == files_.end() || crashed_) return;
  // Applied in the order made, so a later write wins where two overlap. Only this file becomes
  // durable; writes pending on other paths stay at risk.
  for (const Pending& p : it->second.pending) apply_pending(it->second.synced, p);
  it->second.pending.clear();
}

// A removed file is gone for good (its directory entry is taken as
// durable); after the crash nothing changes any more.
void FaultVfs::record_delete(const std::string& path) {
  std::lock_guard lock(mu_);
  if (!crashed_) files_.erase(path);
}

}  // namespace kv::reliability
