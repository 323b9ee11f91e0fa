// WorkerInbox: everything that wakes one worker thread, behind one lock:
// its request channel, its shutdown ticket and the queue wake-up.
//
// The request channel has capacity 1: one request waits in the slot, and
// further senders are parked in arrival order (a parked sender occupies no
// thread; send() never blocks) and move into the slot as the worker takes
// requests. Closing the channel drops every waiting request unanswered.
//
// Shared (std::shared_ptr) by the worker thread and every handle that
// sends to it. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "service/worker_request.h"

namespace kv {

class WorkerInbox {
 public:
  // The worker's events, in the fixed order in which they are tested.
  // Stopped is not an event of its own but the answer to a worker that
  // slept through its shutdown while its closer stopped it (claim_stop).
  // Idle is the answer of poll() when nothing is ready.
  enum class Event { Shutdown, QueueWake, Request, Timer, Stopped, Idle };
  using Clock = std::chrono::steady_clock;

  // Delivers `request`, or drops it (unanswered) if the channel is closed.
  void send(WorkerRequest request);
  // Delivers `requests` together, in order, under one lock and with at
  // most one wake-up (or drops them all if the channel is closed), so that
  // the worker finds them queued behind each other.
  void send_all(std::vector<WorkerRequest> requests);
  // True if the slot is free (a send would not park).
  bool has_room() const;
  // Number of requests waiting, slot included.
  size_t pending() const;
  // True while the worker serves a request or an event, or requests wait:
  // a request sent now would wait behind that work.
  bool busy() const;

  // Raises this worker's shutdown ticket.
  void raise_shutdown();
  // Raises the shutdown ticket and, if the worker sleeps in wait() (or,
  // with `unstarted`, has not begun yet), claims the right to stop it: the
  // worker is then answered Stopped when it wakes (begin() false) and
  // touches nothing of its own state, so that the caller can stop it at
  // once on its own thread instead of waiting for the worker's wake-up
  // (which can take milliseconds). True if claimed; at most one call is.
  bool raise_shutdown_and_claim_stop(bool unstarted);
  // Worker side, first thing: false if its stop was claimed before it
  // began (it must then leave without touching its state).
  bool begin();
  // Records a queue wake-up (seen only while `want_queue_wake`).
  void wake_queue();

  // How long waiting requests may hold back a timer that has come.
  static constexpr auto MAX_TIMER_DELAY = std::chrono::milliseconds(100);

  // Worker side: waits for the first ready event, in the fixed order:
  // shutdown, queue wake-up (only if `want_queue_wake`), a request (moved
  // into `*request`), the timer (when `deadline` has passed; before the
  // requests once it is MAX_TIMER_DELAY late). With `spin`,
  // polls for a short while before it sleeps (worth it right after a
  // request, when the caller's next one is likely close behind; wasted
  // after a timer, which would then cost CPU on an idle database).
  Event wait(std::optional<Clock::time_point> deadline, bool want_queue_wake,
             std::optional<WorkerRequest>* request, bool spin = true);
  // For a worker run as a strand (WorkerPool): `wake` is called, instead
  // of waking a sleeping thread, when an event arrives for a worker parked
  // by poll(). REQUIRES: set before the worker first polls.
  void set_wake(std::function<void()> wake) { wake_ = std::move(wake); }
  // Worker side, as a strand: the first ready event, as wait() would
  // return it, or Idle without waiting. On Idle the worker counts as
  // parked (asleep, for the closer's claim), and the next event calls the
  // wake hook.
  Event poll(std::optional<Clock::time_point> deadline, bool want_queue_wake,
             std::optional<WorkerRequest>* request);
  // Worker side, as a strand, at the start of each turn: true if its
  // closer claimed its stop while it was parked (it must then end without
  // touching its state).
  bool stop_claimed() const;
  // Calls the wake hook if the worker is parked: its timer has come.
  void wake_parked();

  // Worker side, after taking a write request: moves the next waiting
  // request into `*request` if it is a write and nothing else goes before
  // it (shutdown, a queue wake-up if `want_queue_wake`, a timer kept
  // waiting MAX_TIMER_DELAY past `deadline`). Never waits. Lets the worker
  // commit writes that queued up behind each other in one transaction
  // without serving any of them out of arrival order.
  bool take_next_write(std::optional<Clock::time_point> deadline, bool want_queue_wake,
                       std::optional<WorkerRequest>* request);
  // The same for a message's finish, so that finishes queued up behind
  // each other share one transaction.
  bool take_next_finish(std::optional<Clock::time_point> deadline, bool want_queue_wake,
                        std::optional<WorkerRequest>* request);
  // The same for a read, so that reads queued up behind each other share
  // one read transaction (or, for an engine that groups reads, the watches
  // of one commit are served together).
  bool take_next_read(std::optional<Clock::time_point> deadline, bool want_queue_wake,
                      std::optional<WorkerRequest>* request);
  // Worker side, on exit: closes the channel and drops waiting requests.
  void close();
  // Closes the channel and hands back the requests still waiting, in
  // arrival order, for another worker to serve.
  std::vector<WorkerRequest> close_and_take();

 private:
  // take_next_write and take_next_finish: takes the next request if it
  // holds the variant alternative `Kind`.
  template <class Kind>
  bool take_next(std::optional<Clock::time_point> deadline, bool want_queue_wake,
                 std::optional<WorkerRequest>* request);
  // The first ready event, or Idle; REQUIRES: mu_ held.
  Event take_ready_locked(std::optional<Clock::time_point> deadline, bool want_queue_wake,
                          std::optional<WorkerRequest>* request);
  // Wakes the worker if it sleeps (or is parked), after `lock` is released.
  void wake_unlock(std::unique_lock<std::mutex>& lock);
  // Ready-state test; REQUIRES: mu_ held.
  bool ready_locked(bool want_queue_wake) const;
  // Runs `set` under the lock and wakes the worker if it sleeps.
  template <class Set>
  void set_and_wake(Set set);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool sleeping_ = false;                 // guarded by mu_: the worker waits on cv_
  bool shutdown_ = false;                 // guarded by mu_
  bool queue_wake_ = false;               // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
  bool stop_claimed_ = false;             // guarded by mu_
  bool started_ = false;                  // guarded by mu_: begin() was called
  bool serving_ = false;                  // guarded by mu_: out of wait()
  std::deque<WorkerRequest> requests_;    // guarded by mu_; front is the slot
  // Bumped on every event, read without the lock by the worker's short
  // spin before it sleeps (a hand-off to a running thread costs well under
  // a microsecond; waking a sleeping one costs tens).
  std::atomic<uint64_t> epoch_{0};
  std::function<void()> wake_;  // constant once the worker runs
};

}  // namespace kv
