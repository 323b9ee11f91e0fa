/*
 * Calls push one shared deadline forward, and a single strand trims the allocator once it has
 * passed. Only the call that finds the deadline at 0 schedules the strand; later calls just move
 * it, and the strand reads the new value at its next turn.
 */
#include "service/memory_release.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "service/worker_pool.h"

namespace kv {

namespace {

using Clock = WorkerPool::Clock;
constexpr auto kQuietFor = std::chrono::milliseconds(100);

void trim() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

struct Releaser {
  // When to trim, as steady-clock ticks; 0: nothing asked.
  std::atomic<int64_t> due{0};
  std::shared_ptr<WorkerPool::Strand> strand;

  WorkerPool::Turn turn() {
    int64_t at = due.load(std::memory_order_acquire);
    if (at == 0) return {WorkerPool::Turn::End::Park, {}};
    const Clock::time_point when{Clock::duration(at)};
    if (Clock::now() < when) return {WorkerPool::Turn::End::Park, when};
    // Cleared before the trim, so that a request arriving during it finds 0 and schedules another
    // turn.
    if (!due.compare_exchange_strong(at, 0, std::memory_order_acq_rel)) {
      return {WorkerPool::Turn::End::Yield, {}};  // asked again meanwhile: look again
    }
    trim();
    return {WorkerPool::Turn::End::Park, {}};
  }
};

Releaser& releaser() {
  // Never deleted, so the raw pointer held by the strand's callbacks stays valid until the process
  // ends.
  static Releaser* const made = [] {
    auto* r = new Releaser;
    r->strand = WorkerPool::shared().make_strand(
        "kv-release", [r] { return r->turn(); }, [r] { r->strand->schedule(); }, std::make_shared<RunDone>());
    return r;
  }();
  return *made;
}

}  // namespace

void release_memory_soon() {
  Releaser& r = releaser();
  const int64_t at = (Clock::now() + kQuietFor).time_since_epoch().count();
  // Parked with a timer for an earlier instant, it looks again then.
  if (r.due.exchange(at, std::memory_order_acq_rel) == 0) r.strand->schedule();
}

}  // namespace kv
