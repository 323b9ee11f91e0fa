// WorkerPool: a bounded set of threads shared by the workers of every open
// database, each worker a strand on it.
//
// A strand runs in turns, on one pool thread at a time: its turn serves
// what is ready and says how it ended. Parked, it waits for schedule()
// (a request, a shutdown, a queue wake-up: whoever wakes it), or for its
// wake-up instant, kept by the pool's one timer thread, which then calls
// the strand's on_timer hook. Yielded (it still has work but used its
// turn), it goes to the back of the run queue, so that a busy database
// takes turns with the others. Done, it is dropped, and its RunDone set
// once everything its turn function owned has been released.
//
// The pool starts its threads as work needs them, up to a bound set from
// the processors (three per processor, at least four;
// KVSTORE_WORKER_THREADS overrides it); they stay for the
// life of the process, detached: they never keep it from exiting. Turns that
// block their threads for long (a busy wait for another process's lock)
// cannot hold the other databases up: while every thread is in a turn and
// no strand has been taken for a while, threads beyond the bound are
// started, and they end again once idle. A thread
// with nothing to run polls the run queue for a short while before it
// sleeps, so that the next request of a caller that awaits each one in turn
// is served without the cost of waking a sleeping thread.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "service/database_threads.h"
#include "service/unique_function.h"

namespace kv {

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  // How a strand's turn ended.
  struct Turn {
    enum class End { Park, Yield, Done };
    End end = End::Park;
    // Park only: when the strand's on_timer hook is to run (none: it waits
    // for schedule() alone).
    std::optional<Clock::time_point> wake_at;
  };

  class Strand {
   public:
    // Puts the strand on the run queue, unless it is queued already; a
    // strand in its turn now runs again right after it. No effect once done.
    void schedule();

    struct Shared;  // the pool's state

   private:
    friend class WorkerPool;
    enum State : int { Idle, Queued, Running, RunningAgain, Finished };
    std::atomic<int> state_{Idle};
    UniqueFunction<Turn()> turn_;          // touched only by the thread running a turn
    UniqueFunction<void()> on_timer_;      // constant once made
    std::shared_ptr<RunDone> done_;
    std::shared_ptr<Shared> pool_;
    std::optional<Clock::time_point> timer_at_;  // guarded by the pool's timer lock
    std::weak_ptr<Strand> self_;
    std::string name_;
  };

  struct Options {
    size_t max_threads = 0;  // 0: from the processors
    // How long strands may wait with every thread in a turn and none taken
    // before one more thread, beyond the bound, is started.
    std::chrono::milliseconds stall_check{50};
  };

  // The process-wide pool. Never destroyed.
  static WorkerPool& shared();

  // Makes a strand, not yet scheduled: its first turn runs once schedule()
  // is called. `on_timer` runs on the timer thread when a parked strand's
  // wake-up instant has come (it is expected to schedule the strand).
  // `name` ("sw-0", "sw-1", ...) is what current_strand() tells its turns.
  std::shared_ptr<Strand> make_strand(std::string name, UniqueFunction<Turn()> turn,
                                      UniqueFunction<void()> on_timer, std::shared_ptr<RunDone> done);

  // The name of the strand whose turn runs on this thread now (empty
  // outside a turn): which worker serves a request, for its tests.
  static const std::string& current_strand();

  // The bound on the pool's threads, and the threads started so far.
  size_t max_threads() const;
  size_t threads() const;

  // The most events a strand is expected to serve in one turn, and the
  // longest it should keep its thread, before it yields.
  static constexpr size_t kTurnEvents = 8;
  static constexpr auto kTurnTime = std::chrono::milliseconds(2);

  explicit WorkerPool(Options options);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

 private:
  std::shared_ptr<Strand::Shared> shared_;
};

}  // namespace kv
