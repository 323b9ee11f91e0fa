#include "service/worker_inbox.h"

#include <utility>
#include <variant>

#include "service/spin_wait.h"

namespace kv {

namespace {
// How long a worker keeps polling for its next event before it sleeps. Long
// enough to catch the next call of a caller that awaits each call in turn
// (its round trip through the event loop takes some tens of microseconds),
// short enough to cost nothing noticeable when the database falls idle.
constexpr auto kSpinFor = std::chrono::microseconds(250);
}  // namespace

void WorkerInbox::send(WorkerRequest request) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    return;  // `request` is destroyed here: its reply reaches the caller as dropped.
  }
  requests_.push_back(std::move(request));
  epoch_.fetch_add(1, std::memory_order_release);
  wake_unlock(lock);
}

void WorkerInbox::send_all(std::vector<WorkerRequest> requests) {
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    return;  // `requests` are destroyed here: their replies reach the callers as dropped.
  }
  for (WorkerRequest& r : requests) requests_.push_back(std::move(r));
  epoch_.fetch_add(1, std::memory_order_release);
  wake_unlock(lock);
}

bool WorkerInbox::has_room() const {
  std::lock_guard lock(mu_);
  return !closed_ && requests_.empty();
}

size_t WorkerInbox::pending() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool WorkerInbox::busy() const {
  std::lock_guard lock(mu_);
  return serving_ || !requests_.empty();
}

void WorkerInbox::raise_shutdown() {
  set_and_wake([this] { shutdown_ = true; });
}

bool WorkerInbox::raise_shutdown_and_claim_stop(bool unstarted) {
  std::unique_lock lock(mu_);
  shutdown_ = true;
  epoch_.fetch_add(1, std::memory_order_release);
  // Once shutdown_ is set the worker never sleeps again, so only a worker
  // asleep (or not yet begun) now can be claimed, and only once.
  const bool claimed = !stop_claimed_ && (sleeping_ || (unstarted && !started_));
  if (claimed) stop_claimed_ = true;
  wake_unlock(lock);
  return claimed;
}

bool WorkerInbox::begin() {
  std::lock_guard lock(mu_);
  started_ = true;
  return !stop_claimed_;
}

void WorkerInbox::wake_queue() {
  set_and_wake([this] { queue_wake_ = true; });
}

template <class Set>
void WorkerInbox::set_and_wake(Set set) {
  std::unique_lock lock(mu_);
  set();
  epoch_.fetch_add(1, std::memory_order_release);
  wake_unlock(lock);
}

void WorkerInbox::wake_unlock(std::unique_lock<std::mutex>& lock) {
  const bool wake = sleeping_;
  // A parked strand is no longer parked once its wake-up is on the way
  // (a thread asleep in wait() clears the flag itself).
  if (wake && wake_) sleeping_ = false;
  lock.unlock();
  if (!wake) return;
  if (wake_) {
    wake_();
  } else {
    cv_.notify_one();
  }
}

bool WorkerInbox::stop_claimed() const {
  std::lock_guard lock(mu_);
  return stop_claimed_;
}

void WorkerInbox::wake_parked() {
  std::unique_lock lock(mu_);
  wake_unlock(lock);
}

WorkerInbox::Event WorkerInbox::take_ready_locked(std::optional<Clock::time_point> deadline,
                                                  bool want_queue_wake,
                                                  std::optional<WorkerRequest>* request) {
  // Whatever this returns, the worker goes to serve it.
  serving_ = true;
  if (stop_claimed_) return Event::Stopped;
  if (shutdown_) return Event::Shutdown;
  if (want_queue_wake && queue_wake_) {
    queue_wake_ = false;
    return Event::QueueWake;
  }
  // Requests go before the timer, unless the timer has been kept waiting
  // by them for too long: under a steady stream of requests, lease
  // renewals and the queue's hand-out must still run.
  if (deadline && !requests_.empty() && Clock::now() >= *deadline + MAX_TIMER_DELAY) {
    return Event::Timer;
  }
  if (!requests_.empty()) {
    request->emplace(std::move(requests_.front()));
    requests_.pop_front();
    return Event::Request;
  }
  if (deadline && Clock::now() >= *deadline) return Event::Timer;
  serving_ = false;
  return Event::Idle;
}

WorkerInbox::Event WorkerInbox::poll(std::optional<Clock::time_point> deadline,
                                     bool want_queue_wake,
                                     std::optional<WorkerRequest>* request) {
  std::lock_guard lock(mu_);
  const Event event = take_ready_locked(deadline, want_queue_wake, request);
  if (event == Event::Idle) sleeping_ = true;
  return event;
}

bool WorkerInbox::ready_locked(bool want_queue_wake) const {
  return shutdown_ || (want_queue_wake && queue_wake_) || !requests_.empty();
}

WorkerInbox::Event WorkerInbox::wait(std::optional<Clock::time_point> deadline,
                                     bool want_queue_wake,
                                     std::optional<WorkerRequest>* request, bool spin) {
  bool spun = !spin;
  for (;;) {
    std::unique_lock lock(mu_);
    if (const Event event = take_ready_locked(deadline, want_queue_wake, request); event != Event::Idle) {
      return event;
    }

    if (!spun) {
      spun = true;
      const uint64_t seen = epoch_.load(std::memory_order_acquire);
      lock.unlock();
      auto until = Clock::now() + kSpinFor;
      if (deadline && *deadline < until) until = *deadline;
      spin_until(until, /*yield=*/true, [&] { return epoch_.load(std::memory_order_acquire) != seen; });
      continue;  // re-test under the lock
    }

    sleeping_ = true;
    if (deadline) {
      cv_.wait_until(lock, *deadline, [&] { return ready_locked(want_queue_wake); });
    } else {
      cv_.wait(lock, [&] { return ready_locked(want_queue_wake); });
    }
    sleeping_ = false;
    spun = !spin;
  }
}

template <class Kind>
bool WorkerInbox::take_next(std::optional<Clock::time_point> deadline, bool want_queue_wake,
                            std::optional<WorkerRequest>* request) {
  std::lock_guard lock(mu_);
  if (shutdown_ || (want_queue_wake && queue_wake_)) return false;
  if (requests_.empty() || !std::holds_alternative<Kind>(requests_.front())) return false;
  if (deadline && Clock::now() >= *deadline + MAX_TIMER_DELAY) return false;
  request->emplace(std::move(requests_.front()));
  requests_.pop_front();
  return true;
}

bool WorkerInbox::take_next_write(std::optional<Clock::time_point> deadline,
                                  bool want_queue_wake, std::optional<WorkerRequest>* request) {
  return take_next<WriteRequest>(deadline, want_queue_wake, request);
}

bool WorkerInbox::take_next_finish(std::optional<Clock::time_point> deadline,
                                   bool want_queue_wake, std::optional<WorkerRequest>* request) {
  return take_next<FinishRequest>(deadline, want_queue_wake, request);
}

bool WorkerInbox::take_next_read(std::optional<Clock::time_point> deadline,
                                 bool want_queue_wake, std::optional<WorkerRequest>* request) {
  return take_next<ReadRequest>(deadline, want_queue_wake, request);
}

void WorkerInbox::close() {
  std::deque<WorkerRequest> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(requests_);
  }
  // `dropped` is destroyed outside the lock: the replies' receivers may send
  // to this inbox again (and find it closed).
}

std::vector<WorkerRequest> WorkerInbox::close_and_take() {
  std::lock_guard lock(mu_);
  closed_ = true;
  std::vector<WorkerRequest> taken;
  taken.reserve(requests_.size());
  for (WorkerRequest& r : requests_) taken.push_back(std::move(r));
  requests_.clear();
  return taken;
}

}  // namespace kv
