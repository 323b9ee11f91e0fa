// WalLimit: keeps a file's write-ahead log bounded while other connections
// keep reading it. Installed in place of SQLite's automatic checkpoint.
//
// SQLite's own checkpoint runs after every commit once the log holds 1000
// frames, in the PASSIVE mode: it copies into the database file what no
// reader still needs, and never waits. The log starts over from its
// beginning only when a writer finds it copied whole and no reader using
// it. With several processes reading and writing one file without pause,
// some reader nearly always holds an older snapshot, so the log is seldom
// copied whole and keeps growing (tens of megabytes in seconds).
//
// Here, once the log holds `restart_frames` frames, the committing
// connection runs a RESTART checkpoint instead: it takes the write lock,
// waits (through the busy handler) for the readers of older snapshots,
// copies everything and waits until no reader uses the log, so that the
// next write starts it over. Readers are short, so the wait is too. If it
// times out (a reader stopped for longer than the busy timeout, or another
// connection's checkpoint in the way), the next try comes after another
// `restart_frames` frames, so that a stuck reader does not stall every
// commit.
//
// Owned by the Connection it is installed on; runs on that connection's
// thread only (inside its COMMIT).
#pragma once

struct sqlite3;

namespace kv {

class WalLimit {
 public:
  // SQLite's own checkpoint threshold: about 4 MiB of 4 KiB pages.
  static constexpr int kRestartFrames = 1000;

  explicit WalLimit(int restart_frames = kRestartFrames)
      : restart_frames_(restart_frames), restart_at_(restart_frames) {}
  WalLimit(const WalLimit&) = delete;
  WalLimit& operator=(const WalLimit&) = delete;

  // Makes this object `db`'s commit hook for its write-ahead log, replacing
  // SQLite's automatic checkpoint. REQUIRES: `this` outlives `db`.
  void install(sqlite3* db);

 private:
  static int after_commit(void* self, sqlite3* db, const char* schema, int frames);

  const int restart_frames_;
  int restart_at_;  // frames from which the next RESTART is tried
};

}  // namespace kv
