// DatabaseThreads: the threads that database workers run on, kept parked
// between databases so that opening a database seldom creates a thread and
// closing one never joins one.
//
// Each run has a thread of its own for as long as its body runs, named as
// the run asks. When the body returns, its thread parks: it renames itself
// kParkedName and waits for the next run. A parked thread that no run takes
// within `park_for` ends; so does one that finds `max_parked` threads
// already parked. Parked threads are detached: they never keep the process
// from exiting, and the pool's state outlives any of them.
//
// So that an open seldom waits for a thread to be created, a run that takes
// the last parked thread first starts a spare one (on its own thread,
// before its body), which parks at once for the next run.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "proto/result.h"
#include "service/unique_function.h"

namespace kv {

// The end of one run: done once its body has returned and everything the
// body owned has been released.
class RunDone {
 public:
  bool done() const { return done_.load(std::memory_order_acquire); }
  // Returns once done(): polls for a short while (a body that is about to
  // end ends within microseconds, and waking a sleeping thread can cost
  // milliseconds), then sleeps.
  void wait() const;
  void set();

 private:
  std::atomic<bool> done_{false};
  // The sleep, on a mutex and condition variable rather than the atomic's
  // own wait: libstdc++'s atomic wait loses wake-ups where it has no futex
  // (on Windows, a close then waited for ever for a run already done).
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};

class DatabaseThreads {
 public:
  struct Options {
    size_t max_parked = 4;
    std::chrono::milliseconds park_for{500};
    bool keep_spare = true;
  };
  static constexpr const char* kParkedName = "kv-parked";

  explicit DatabaseThreads(Options options);
  // Parked threads end (soon, on their own); running ones park no more.
  ~DatabaseThreads();
  DatabaseThreads(const DatabaseThreads&) = delete;
  DatabaseThreads& operator=(const DatabaseThreads&) = delete;

  // The process-wide pool the database service runs its workers on.
  // Never destroyed.
  static DatabaseThreads& shared();

  // Runs `body` on a parked thread, or on a new one if none is parked,
  // named `name` (at most 15 bytes) while the body runs. Does not wait for
  // the body to start. Fails, with the reason, when no thread could be
  // created; `body` is then destroyed unrun.
  [[nodiscard]] Result<std::shared_ptr<RunDone>, std::string> run(std::string name,
                                                                   UniqueFunction<void()> body);

  // Threads parked now.
  size_t parked() const;

  struct Pool;  // shared with the threads

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace kv
