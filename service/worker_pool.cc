#include "service/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <queue>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/host.h"
#include "service/spin_wait.h"

namespace kv {

namespace {

// How long a thread with nothing to run polls the run queue before it
// sleeps, and how many do so at once.
constexpr auto kSpinFor = std::chrono::microseconds(250);
constexpr size_t kMaxSpinners = 2;

// A turn may block its thread for long: an SQLite busy wait for another
// process's lock lasts up to seconds. While every thread is in a turn and
// strands wait, a watcher looks every Options::stall_check; when no thread
// took a strand in that while, it starts one more thread, beyond the bound,
// up to kSurplusThreads more. A thread beyond the bound that finds nothing
// to run for kSurplusIdle ends.
constexpr size_t kSurplusThreads = 64;
constexpr auto kSurplusIdle = std::chrono::seconds(1);

constexpr const char* kThreadName = "kv-worker";
constexpr const char* kTimerThreadName = "kv-timer";
constexpr const char* kWatcherThreadName = "kv-pool-watch";

const std::string kNoStrand;
thread_local const std::string* current_name = &kNoStrand;

}  // namespace

struct WorkerPool::Strand::Shared : std::enable_shared_from_this<WorkerPool::Strand::Shared> {
  Shared(size_t max, std::chrono::milliseconds stall) : max_threads(max), stall_check(stall) {}

  const size_t max_threads;
  const std::chrono::milliseconds stall_check;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Strand>> queue;  // guarded by mu: the strands ready to run
  std::atomic<size_t> queued{0};              // queue.size(), for the spinners
  size_t threads = 0;                         // guarded by mu: started
  size_t waiting = 0;                         // guarded by mu: asleep, not yet signalled
  size_t signals = 0;                         // guarded by mu: wake-ups not yet taken
  size_t spinning = 0;                        // guarded by mu
  uint64_t taken = 0;                         // guarded by mu: strands taken off the queue, ever
  std::condition_variable watch_cv;           // wakes the stall watcher
  bool watcher_started = false;               // guarded by mu

  struct Timer {
    Clock::time_point at;
    std::weak_ptr<Strand> strand;
    bool operator>(const Timer& other) const { return at > other.at; }
  };
  std::mutex timer_mu;
  std::condition_variable timer_cv;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;  // guarded by timer_mu
  bool timer_started = false;                                             // guarded by timer_mu

  // `by_pool_thread`: pushed by the pool thread that ran the strand's turn,
  // which takes the next strand at once, so that one needs no other thread
  // (a strand that yields again and again starts none).
  void push(std::shared_ptr<Strand> strand, bool by_pool_thread = false) {
    bool start = false;
    bool notify = false;
    bool watch = false;
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(strand));
      queued.store(queue.size(), std::memory_order_release);
      if (queue.size() > spinning + (by_pool_thread ? 1 : 0)) {
        if (waiting > 0) {
          --waiting;
          ++signals;
          notify = true;
        } else if (threads < max_threads) {
          ++threads;
          start = true;
        } else {
          watch = true;  // every thread is in a turn
          if (!watcher_started) {
            watcher_started = true;
            start_watcher();
          }
        }
      }
    }
    if (notify) cv.notify_one();
    if (watch) watch_cv.notify_one();
    if (start) start_thread();
  }

  // Strands wait and no thread is free to take one.
  bool saturated() const { return !queue.empty() && waiting == 0 && spinning == 0; }

  // REQUIRES: mu held.
  void start_watcher() {
    try {
      std::thread([self = shared_from_this()] { self->watcher_main(); }).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "kvstore: cannot start the worker pool's watcher thread: %s\n", e.what());
      watcher_started = false;
    }
  }

  void watcher_main() {
    host::name_this_thread(kWatcherThreadName);
    std::unique_lock lock(mu);
    for (;;) {
      watch_cv.wait(lock, [this] { return saturated(); });
      const uint64_t seen = taken;
      watch_cv.wait_for(lock, stall_check, [this, seen] { return taken != seen || !saturated(); });
      if (taken == seen && saturated() && threads < max_threads + kSurplusThreads) {
        ++threads;
        lock.unlock();
        start_thread();
        lock.lock();
      }
    }
  }

  std::shared_ptr<Strand> take() {
    std::unique_lock lock(mu);
    while (queue.empty()) {
      if (spinning < kMaxSpinners && spinning_pays()) {
        ++spinning;
        lock.unlock();
        spin_until(Clock::now() + kSpinFor, /*yield=*/true,
                   [this] { return queued.load(std::memory_order_acquire) > 0; });
        lock.lock();
        --spinning;
        if (!queue.empty()) break;
      }
      ++waiting;
      for (;;) {
        if (threads <= max_threads) {
          cv.wait(lock, [this] { return signals > 0; });
          break;
        }
        // Beyond the bound: a thread idle for a while ends (while the
        // pool is still beyond it once the while is over).
        if (cv.wait_for(lock, kSurplusIdle, [this] { return signals > 0; })) break;
        if (threads > max_threads) {
          --waiting;
          --threads;
          return nullptr;
        }
      }
      --signals;
    }
    std::shared_ptr<Strand> strand = std::move(queue.front());
    queue.pop_front();
    queued.store(queue.size(), std::memory_order_release);
    ++taken;
    return strand;
  }

  void run_turn(std::shared_ptr<Strand> strand) {
    strand->state_.store(Running, std::memory_order_release);
    current_name = &strand->name_;
    const Turn turn = strand->turn_();
    current_name = &kNoStrand;
    switch (turn.end) {
      case Turn::End::Done: {
        strand->state_.store(Finished, std::memory_order_release);
        // Whatever the turn function owned is released before the run
        // counts as done.
        strand->turn_ = {};
        std::shared_ptr<RunDone> done = std::move(strand->done_);
        strand.reset();
        done->set();
        return;
      }
      case Turn::End::Yield:
        strand->state_.store(Queued, std::memory_order_release);
        return push(std::move(strand), /*by_pool_thread=*/true);
      case Turn::End::Park: {
        if (turn.wake_at) add_timer(strand, *turn.wake_at);
        int expected = Running;
        if (strand->state_.compare_exchange_strong(expected, Idle, std::memory_order_acq_rel)) return;
        // Scheduled during its turn: it runs again.
        strand->state_.store(Queued, std::memory_order_release);
        return push(std::move(strand), /*by_pool_thread=*/true);
      }
    }
  }

  void add_timer(const std::shared_ptr<Strand>& strand, Clock::time_point at) {
    bool start = false;
    bool earliest;
    {
      std::lock_guard lock(timer_mu);
      // One timer at a time per strand: an earlier one already set wakes
      // it, and it sets the next one then.
      if (strand->timer_at_ && *strand->timer_at_ <= at) return;
      strand->timer_at_ = at;
      earliest = timers.empty() || at < timers.top().at;
      timers.push(Timer{at, strand});
      if (!timer_started) start = timer_started = true;
    }
    if (start) {
      try {
        std::thread([self = shared_from_this()] { self->timer_main(); }).detach();
      } catch (const std::system_error& e) {
        std::fprintf(stderr, "kvstore: cannot start the timer thread: %s\n", e.what());
        std::lock_guard lock(timer_mu);
        timer_started = false;
      }
    } else if (earliest) {
      timer_cv.notify_one();
    }
  }

  void timer_main() {
    host::name_this_thread(kTimerThreadName);
    std::unique_lock lock(timer_mu);
    std::vector<std::shared_ptr<Strand>> due;
    for (;;) {
      if (timers.empty()) {
        timer_cv.wait(lock);
        continue;
      }
      const auto now = Clock::now();
      if (const Clock::time_point next = timers.top().at; next > now) {
        // A copy: the heap may move while this waits.
        timer_cv.wait_until(lock, next);
        continue;
      }
      while (!timers.empty() && timers.top().at <= now) {
        Timer timer = timers.top();
        timers.pop();
        std::shared_ptr<Strand> strand = timer.strand.lock();
        if (!strand || strand->timer_at_ != timer.at) continue;  // gone, or set again since
        strand->timer_at_.reset();
        due.push_back(std::move(strand));
      }
      lock.unlock();
      for (auto& strand : due) strand->on_timer_();
      due.clear();  // the strands are released outside the lock
      lock.lock();
    }
  }

  void start_thread() {
    try {
      std::thread([self = shared_from_this()] { self->thread_main(); }).detach();
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "kvstore: cannot start a worker thread: %s\n", e.what());
      std::lock_guard lock(mu);
      --threads;
    }
  }

  void thread_main() {
    host::name_this_thread(kThreadName);
    while (std::shared_ptr<Strand> strand = take()) run_turn(std::move(strand));
  }
};

void WorkerPool::Strand::schedule() {
  int state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state == Idle) {
      if (!state_.compare_exchange_weak(state, Queued, std::memory_order_acq_rel)) continue;
      // The strand is kept alive by whoever scheduled it (a handle to it
      // came from somewhere); the queue takes a reference of its own.
      return pool_->push(self_.lock());
    }
    if (state == Running) {
      if (!state_.compare_exchange_weak(state, RunningAgain, std::memory_order_acq_rel)) continue;
      return;
    }
    return;  // queued, running again already, or finished
  }
}

WorkerPool::WorkerPool(Options options) {
  size_t max = options.max_threads;
  if (max == 0) {
    // Three times the processors: a commit's flush blocks its thread, and
    // the flushes of several databases should overlap (the disk serves
    // flushes of several files at once faster than one after the other).
    max = std::max<size_t>(4, 3 * static_cast<size_t>(host::usable_processors()));
  }
  shared_ = std::make_shared<Strand::Shared>(max, options.stall_check);
}

namespace {

// A child process made by fork() has none of the parent's threads: the
// shared pool forgets them there, and starts its own as work needs them.
// Its locks are held across the fork, so the child finds its state whole.
// The strands queued or running in the parent stay as they are in the
// child (their databases are the parent's); new ones run.
WorkerPool::Strand::Shared* forked_pool = nullptr;

void lock_before_fork() {
  forked_pool->mu.lock();
  forked_pool->timer_mu.lock();
}

void unlock_in_parent() {
  forked_pool->timer_mu.unlock();
  forked_pool->mu.unlock();
}

void forget_threads_in_child() {
  // What the parent's threads held is never touched again.
  static auto* const orphans = new std::vector<std::shared_ptr<WorkerPool::Strand>>;
  for (auto& strand : forked_pool->queue) orphans->push_back(std::move(strand));
  forked_pool->queue.clear();
  forked_pool->queued.store(0, std::memory_order_relaxed);
  forked_pool->threads = forked_pool->waiting = forked_pool->signals = forked_pool->spinning = 0;
  forked_pool->watcher_started = false;
  forked_pool->timers = {};
  forked_pool->timer_started = false;
  // Their waiters were the parent's threads.
  new (&forked_pool->cv) std::condition_variable;
  new (&forked_pool->timer_cv) std::condition_variable;
  new (&forked_pool->watch_cv) std::condition_variable;
  forked_pool->timer_mu.unlock();
  forked_pool->mu.unlock();
}

}  // namespace

WorkerPool& WorkerPool::shared() {
  static WorkerPool* const pool = [] {
    Options options;
    if (const char* text = std::getenv("KVSTORE_WORKER_THREADS")) {
      const long n = std::strtol(text, nullptr, 10);
      if (n > 0) options.max_threads = static_cast<size_t>(n);
    }
    auto* made = new WorkerPool(options);
    forked_pool = made->shared_.get();
    host::at_fork(lock_before_fork, unlock_in_parent, forget_threads_in_child);
    return made;
  }();
  return *pool;
}

const std::string& WorkerPool::current_strand() { return *current_name; }

std::shared_ptr<WorkerPool::Strand> WorkerPool::make_strand(std::string name, UniqueFunction<Turn()> turn,
                                                            UniqueFunction<void()> on_timer,
                                                            std::shared_ptr<RunDone> done) {
  // Not make_shared: a timer outliving the strand keeps only the control
  // block, not the strand's memory.
  std::shared_ptr<Strand> strand(new Strand);
  strand->name_ = std::move(name);
  strand->turn_ = std::move(turn);
  strand->on_timer_ = std::move(on_timer);
  strand->done_ = std::move(done);
  strand->pool_ = shared_;
  strand->self_ = strand;
  return strand;
}

size_t WorkerPool::max_threads() const { return shared_->max_threads; }

size_t WorkerPool::threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

}  // namespace kv
