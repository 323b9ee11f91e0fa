#include "service/database_threads.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/host.h"
#include "service/reader_count.h"
#include "service/spin_wait.h"

namespace kv {

namespace {

constexpr auto kPollDoneFor = std::chrono::milliseconds(2);

struct Job {
  std::string name;
  UniqueFunction<void()> body;
  std::shared_ptr<RunDone> done;
};

// One thread's mailbox: where a run hands it its job, or the pool tells a
// parked thread to end.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Job> job;  // guarded by mu
  bool retire = false;     // guarded by mu
};

void set_thread_name(const std::string& name) { host::name_this_thread(name.c_str()); }

}  // namespace

void RunDone::wait() const {
  if (spin_until(std::chrono::steady_clock::now() + kPollDoneFor, /*yield=*/false,
                 [this] { return done(); })) {
    return;
  }
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done(); });
}

void RunDone::set() {
  {
    std::lock_guard lock(mu_);
    done_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
}

struct DatabaseThreads::Pool {
  explicit Pool(Options o) : options(o) {}

  const Options options;
  std::mutex mu;
  std::vector<std::shared_ptr<Slot>> parked;  // guarded by mu; the latest parked last
  bool spare_starting = false;                // guarded by mu
  bool closed = false;                        // guarded by mu

  // Parks `slot` unless the pool is closed or full. `spare`: the slot of
  // a spare thread that has just started.
  bool park(const std::shared_ptr<Slot>& slot, bool spare) {
    std::lock_guard lock(mu);
    if (spare) spare_starting = false;
    if (closed || parked.size() >= options.max_parked) return false;
    parked.push_back(slot);
    return true;
  }

  // Takes `slot` out of the parked list; false if a run took it first.
  bool unpark(const Slot* slot) {
    std::lock_guard lock(mu);
    for (auto it = parked.begin(); it != parked.end(); ++it) {
      if (it->get() == slot) {
        parked.erase(it);
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<Slot> take_parked() {
    std::lock_guard lock(mu);
    if (parked.empty()) return nullptr;
    std::shared_ptr<Slot> slot = std::move(parked.back());
    parked.pop_back();
    return slot;
  }
};

namespace {

using PoolPtr = std::shared_ptr<DatabaseThreads::Pool>;

struct ThreadStart {
  PoolPtr pool;
  std::shared_ptr<Slot> slot;
};

Result<void, std::string> start_thread(PoolPtr pool, std::shared_ptr<Slot> slot);

// Starts a spare thread if none is parked and none is being started.
void start_spare(const PoolPtr& pool) {
  {
    std::lock_guard lock(pool->mu);
    if (pool->closed || !pool->parked.empty() || pool->spare_starting) return;
    pool->spare_starting = true;
  }
  if (!start_thread(pool, std::make_shared<Slot>()).ok()) {
    std::lock_guard lock(pool->mu);
    pool->spare_starting = false;
  }
}

// Waits, parked, for the next job. Empty when the thread is to end: no run
// took it in time, or the pool retired it.
std::optional<Job> wait_for_job(DatabaseThreads::Pool& pool, Slot& slot) {
  std::unique_lock lock(slot.mu);
  auto deadline = std::chrono::steady_clock::now() + pool.options.park_for;
  bool timed = true;
  while (!slot.job && !slot.retire) {
    if (!timed) {
      slot.cv.wait(lock);
      continue;
    }
    if (slot.cv.wait_until(lock, deadline) != std::cv_status::timeout || slot.job) continue;
    lock.unlock();
    const bool left = pool.unpark(&slot);
    lock.lock();
    if (left) return std::nullopt;
    timed = false;  // a run took this thread just now: its job is on the way
  }
  if (!slot.job) return std::nullopt;
  std::optional<Job> job = std::move(slot.job);
  slot.job.reset();
  return job;
}

void* thread_main(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  PoolPtr pool = std::move(start->pool);
  std::shared_ptr<Slot> slot = std::move(start->slot);
  start.reset();

  bool has_job;
  {
    std::lock_guard lock(slot->mu);
    has_job = slot->job.has_value();
  }
  // A new thread starts with its creator's name; it takes the run's name
  // only once it runs it, and a spare made meanwhile inherits this one.
  set_thread_name(DatabaseThreads::kParkedName);
  if (!has_job && !pool->park(slot, /*spare=*/true)) return nullptr;
  for (;;) {
    std::optional<Job> job = wait_for_job(*pool, *slot);
    if (!job) return nullptr;
    if (pool->options.keep_spare) start_spare(pool);
    set_thread_name(job->name);
    job->body();
    // Whatever the body owned is released before the run counts as done.
    job->body = {};
    job->done->set();
    job.reset();
    set_thread_name(DatabaseThreads::kParkedName);
    if (!pool->park(slot, /*spare=*/false)) return nullptr;
  }
}

Result<void, std::string> start_thread(PoolPtr pool, std::shared_ptr<Slot> slot) {
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return Err{std::string(std::strerror(rc))};
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(pool), std::move(slot)});
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Err{std::string(std::strerror(rc))};
  start.release();  // the thread owns it now
  return {};
}

}  // namespace

DatabaseThreads::DatabaseThreads(Options options) : pool_(std::make_shared<Pool>(options)) {}

DatabaseThreads::~DatabaseThreads() {
  std::vector<std::shared_ptr<Slot>> parked;
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
    parked.swap(pool_->parked);
  }
  for (auto& slot : parked) {
    {
      std::lock_guard lock(slot->mu);
      slot->retire = true;
    }
    slot->cv.notify_one();
  }
}

namespace {

// A child process made by fork() has none of the parent's threads, so the
// shared pool's parked ones must not be handed runs there. The pool's lock
// is held across the fork, so the child finds the list in a whole state.
DatabaseThreads::Pool* forked_pool = nullptr;

void lock_before_fork() { forked_pool->mu.lock(); }
void unlock_in_parent() { forked_pool->mu.unlock(); }
void forget_parked_in_child() {
  // Their threads are gone; what they left locked is never touched again.
  static auto* const orphans = new std::vector<std::shared_ptr<Slot>>;
  for (auto& slot : forked_pool->parked) orphans->push_back(std::move(slot));
  forked_pool->parked.clear();
  forked_pool->spare_starting = false;
  forked_pool->mu.unlock();
}

}  // namespace

DatabaseThreads& DatabaseThreads::shared() {
  static DatabaseThreads* const threads = [] {
    // Enough parked threads for all the workers of one file database, so
    // that closing and reopening one creates no thread.
    static_assert(1 + kMaxReaders <= Options{}.max_parked);
    auto* made = new DatabaseThreads(Options{});
    forked_pool = made->pool_.get();
    host::at_fork(lock_before_fork, unlock_in_parent, forget_parked_in_child);
    return made;
  }();
  return *threads;
}

Result<std::shared_ptr<RunDone>, std::string> DatabaseThreads::run(std::string name,
                                                                    UniqueFunction<void()> body) {
  auto done = std::make_shared<RunDone>();
  Job job{std::move(name), std::move(body), done};
  if (std::shared_ptr<Slot> slot = pool_->take_parked()) {
    {
      std::lock_guard lock(slot->mu);
      slot->job.emplace(std::move(job));
    }
    slot->cv.notify_one();
    return done;
  }
  auto slot = std::make_shared<Slot>();
  slot->job.emplace(std::move(job));
  auto started = start_thread(pool_, slot);
  if (!started.ok()) return Err{std::move(started).error()};
  return done;
}

size_t DatabaseThreads::parked() const {
  std::lock_guard lock(pool_->mu);
  return pool_->parked.size();
}

}  // namespace kv
