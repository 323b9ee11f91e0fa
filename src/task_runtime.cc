#include "src/task_runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/host.h"
#include "service/spin_wait.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kv::js {

namespace {

// A pool whose idle threads sleep on a condition variable, except that one
// idle thread at a time polls for new work for a short while first: handing
// a task to a running thread costs well under a microsecond, waking a
// sleeping one some tens. Only one spins, so an idle pool costs one core
// for at most kSpinFor after its last task, then nothing.
class ThreadPool {
 public:
  explicit ThreadPool(unsigned threads) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        host::name_this_thread("kv-task");
        run();
      });
    }
  }

  ~ThreadPool() {
    std::deque<TaskRuntime::Task> dropped;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      dropped.swap(tasks_);
      epoch_.fetch_add(1, std::memory_order_release);
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void post(TaskRuntime::Task task) {
    std::unique_lock lock(mu_);
    tasks_.push_back(std::move(task));
    epoch_.fetch_add(1, std::memory_order_release);
    const bool wake = sleepers_ > 0 && spinners_.load(std::memory_order_acquire) == 0;
    lock.unlock();
    if (wake) cv_.notify_one();
  }

 private:
  static constexpr auto kSpinFor = std::chrono::microseconds(50);

  void run() {
    bool spun = false;
    std::unique_lock lock(mu_);
    for (;;) {
      if (!tasks_.empty()) {
        TaskRuntime::Task task = std::move(tasks_.front());
        tasks_.pop_front();
        // Another task may be waiting and every other thread asleep.
        const bool more = !tasks_.empty() && sleepers_ > 0;
        lock.unlock();
        if (more) cv_.notify_one();
        task();
        task = TaskRuntime::Task();  // destroy outside the lock
        spun = false;
        lock.lock();
        continue;
      }
      if (stopping_) return;
      if (!spun && spinners_.load(std::memory_order_acquire) == 0) {
        spun = true;
        spinners_.fetch_add(1, std::memory_order_acq_rel);
        const uint64_t seen = epoch_.load(std::memory_order_acquire);
        lock.unlock();
        spin(seen);
        spinners_.fetch_sub(1, std::memory_order_acq_rel);
        lock.lock();
        continue;
      }
      ++sleepers_;
      cv_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
      --sleepers_;
      spun = false;
    }
  }

  void spin(uint64_t seen) {
    spin_until(std::chrono::steady_clock::now() + kSpinFor, /*yield=*/true,
               [&] { return epoch_.load(std::memory_order_acquire) != seen; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TaskRuntime::Task> tasks_;  // guarded by mu_
  bool stopping_ = false;                // guarded by mu_
  int sleepers_ = 0;                     // guarded by mu_
  std::atomic<int> spinners_{0};
  std::atomic<uint64_t> epoch_{0};
  std::vector<std::thread> threads_;
};

// The running pool and the environment count. Never destroyed (it must
// outlive static destruction while other threads may still post).
struct RuntimeState {
  std::mutex mu;
  unsigned environments = 0;            // guarded by mu
  std::unique_ptr<ThreadPool> pool;     // guarded by mu
};

// Processors this process may run on (its affinity mask), at least one.
unsigned available_processors() { return host::usable_processors(); }

RuntimeState& state() {
  static auto* s = new RuntimeState;
  return *s;
}

}  // namespace

void TaskRuntime::enter_environment() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (s.environments++ == 0) {
    s.pool = std::make_unique<ThreadPool>(available_processors());
  }
}

void TaskRuntime::leave_environment() {
  auto& s = state();
  std::unique_ptr<ThreadPool> stopping;
  {
    std::lock_guard lock(s.mu);
    if (s.environments == 0) return;
    if (--s.environments == 0) stopping.swap(s.pool);
  }
  // Joined outside the lock (pool threads never take it).
  const bool stopped = stopping != nullptr;
  stopping.reset();
  // The environments that used the module are gone, and with them what
  // their threads (the pool's, the databases', the environments' own)
  // allocated. The allocator keeps such memory in the arena of the thread
  // that freed it; with threads coming and going on every worker's
  // lifecycle, freed pages spread over many arenas and the process's
  // resident memory grows with each worker. Handing the free pages back now
  // costs a walk of the arenas once per last environment, not per call.
#if defined(__GLIBC__)
  if (stopped) malloc_trim(0);
#else
  (void)stopped;
#endif
}

bool TaskRuntime::spawn(Task task) {
  // Posted under the state lock so that no caller ever holds the last
  // reference to a pool (whose destruction joins its threads).
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (!s.pool) return false;
  s.pool->post(std::move(task));
  return true;
}

}  // namespace kv::js
