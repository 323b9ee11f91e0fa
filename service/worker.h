// Worker: the loop of one worker thread of a KvDatabase.
//
// Owns the worker's storage engine for the thread's whole life, the
// receiving side of its inbox and the loop state: the queue consumers
// waiting for a message and, on a writable primary, the maintenance
// deadlines. Runs only on its own thread.
//
// Each turn waits for the first of four events, tested in a fixed order:
// shutdown, the queue wake-up (only while consumers wait), a request, the
// maintenance timer. A request waiting is therefore always served before
// due maintenance, and the shutdown before any further request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "service/maintenance.h"
#include "service/queue_consumers.h"
#include "service/start_latch.h"
#include "service/worker_inbox.h"
#include "service/worker_pool.h"
#include "engine/storage_engine.h"

namespace kv {

class Worker {
 public:
  // `primary`: worker 0, which serves the queue and watches.
  Worker(std::unique_ptr<StorageEngine> backend, std::shared_ptr<WorkerInbox> inbox, bool primary);

  // The thread body: waits at `start`, runs the start-up maintenance (a
  // writable primary only), then serves events until shutdown or a fatal
  // maintenance failure. On return the backend is closed, waiting consumers
  // have been answered with nothing and the inbox is closed (waiting
  // requests dropped).
  void run(StartLatch& start);

  // The same loop run as a strand of the shared WorkerPool: each call is
  // one turn, which serves the events ready now (at most
  // WorkerPool::kTurnEvents, for at most WorkerPool::kTurnTime) and never
  // waits. The first turn begins the worker as run() does, without a start
  // latch (whoever starts the strands of one database schedules them once
  // all are made). Parked, the worker is woken through its inbox (its wake
  // hook, set by whoever made the strand), or at the instant the turn
  // gives, by its timer. Done once the worker has ended as run() would.
  WorkerPool::Turn turn();

  // Closes the backend, answers waiting consumers with nothing and closes
  // the inbox. Called by run() on leaving its loop, or by a closer on its
  // own thread once it has claimed the stop of this worker asleep or not
  // yet begun (WorkerInbox::raise_shutdown_and_claim_stop), when run()
  // leaves without touching anything.
  void stop();

  // Runs on this worker's thread when it ends on a fatal error, before it
  // stops.
  // REQUIRES: set before run() begins.
  void on_fatal(std::function<void()> hook) { on_fatal_ = std::move(hook); }

  // Makes this worker end once it has served no request for `idle_for`
  // and `may_retire` (run on this thread) agrees; otherwise it looks again
  // after another `idle_for`. For readers made on demand.
  // REQUIRES: set before run() begins.
  void retire_when_idle(std::chrono::milliseconds idle_for, std::function<bool()> may_retire) {
    idle_for_ = idle_for;
    may_retire_ = std::move(may_retire);
  }

  // How often the file is looked at for other connections' commits while
  // something here waits for them.
  static constexpr auto COMMIT_POLL_PERIOD = std::chrono::milliseconds(50);
  // How long a worker serves nothing before its engine gives back the
  // memory it can rebuild (StorageEngine::release_memory).
  static constexpr auto RELEASE_MEMORY_AFTER = std::chrono::seconds(2);

 private:
  // The start of run() and of the first turn(): false if the worker has
  // ended already.
  bool begin_serving();
  // Serves one event; false once the worker has ended.
  bool serve(WorkerInbox::Event event, std::optional<WorkerRequest>& request);
  void handle(ReadRequest& request);
  // Serves `first` together with the reads waiting right behind it.
  void handle_read_group(ReadRequest& first);
  void handle(WriteRequest& request);
  void handle(DequeueRequest& request);
  void handle(FinishRequest& request);
  void handle(StatsRequest& request);
  void handle(EngineTaskRequest& request);
  // The instant the timer event becomes ready, if any.
  std::optional<WorkerInbox::Clock::time_point> timer_deadline() const;
  Result<void, Maintenance::Fatal> on_timer();
  // True while other connections' commits must be noticed soon: queue
  // consumers wait here, or a watch follows a key of the file.
  bool wants_commit_notice() const;
  // Starts or stops the periodic look at other connections' commits.
  void arm_commit_poll();
  // Looks, if the look is due.
  Result<void, Maintenance::Fatal> poll_other_commits();
  void fail(const Maintenance::Fatal& message);

  std::unique_ptr<StorageEngine> backend_;
  std::shared_ptr<WorkerInbox> inbox_;
  bool primary_;
  QueueConsumers consumers_;
  std::optional<Maintenance> maintenance_;  // a writable backend only
  // Other connections' commits: the last data version seen, and when to
  // look again (none while nothing waits for them).
  std::optional<int64_t> data_version_;
  std::optional<Maintenance::Instant> commit_poll_deadline_;
  std::function<void()> on_fatal_;
  // Idle retirement (retire_when_idle): none unless set.
  std::optional<std::chrono::milliseconds> idle_for_;
  std::function<bool()> may_retire_;
  WorkerInbox::Clock::time_point last_request_{};
  bool begun_ = false;  // turn(): the first turn has run
  // Requests served since the engine last gave back its memory.
  bool memory_held_ = true;
};

}  // namespace kv
