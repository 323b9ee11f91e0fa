#include "service/kv_database.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "service/database_threads.h"
#include "service/memory_release.h"
#include "service/start_latch.h"
#include "service/worker.h"
#include "service/worker_inbox.h"
#include "service/worker_pool.h"

namespace kv {

namespace {

// Makes the strand that runs `turn` on the shared pool for the worker
// behind `inbox`, woken through the inbox. The strand is not scheduled
// yet. The inbox holds the strand until the strand is done.
std::shared_ptr<WorkerPool::Strand> make_worker_strand(std::string name, UniqueFunction<WorkerPool::Turn()> turn,
                                                       const std::shared_ptr<WorkerInbox>& inbox,
                                                       std::shared_ptr<RunDone> done) {
  auto strand = WorkerPool::shared().make_strand(
      std::move(name), std::move(turn), [inbox = std::weak_ptr<WorkerInbox>(inbox)] {
        if (auto alive = inbox.lock()) alive->wake_parked();
      },
      std::move(done));
  inbox->set_wake([strand] { strand->schedule(); });
  return strand;
}

struct WorkerHandle {
  std::shared_ptr<WorkerInbox> requests;
  // For close(), which stops a worker asleep itself.
  std::shared_ptr<Worker> worker;
  // A worker of a private in-memory database that has not begun when its
  // database closes is stopped before it begins: its start-up maintenance
  // would only tidy a database about to be discarded.
  bool may_skip_start = false;
  // Holds the worker's run until close() takes it.
  struct JoinSlot {
    std::mutex mu;
    std::shared_ptr<RunDone> run;  // guarded by mu
  };
  std::shared_ptr<JoinSlot> join_slot = std::make_shared<JoinSlot>();
};

// The readers of one database, shared with the reader threads made on
// demand (which retire themselves from it). Reads are sent to a reader
// under `mu`, and a reader leaves `live` under `mu` only while nothing
// waits in its inbox, so that no read is ever sent to a reader that has
// gone.
struct ReaderSet {
  // Constant after construction.
  std::shared_ptr<WorkerInbox> primary;
  size_t max = 0;
  bool on_demand = false;
  std::chrono::milliseconds idle_for{0};
  bool own_threads = false;
  KvDatabase::EngineFactory open_engine;  // on demand only

  std::mutex mu;
  std::vector<WorkerHandle> live;                // guarded by mu
  std::vector<std::shared_ptr<RunDone>> ended;  // guarded by mu: runs of readers gone, for close()
  size_t last_reader = 0;                        // guarded by mu
  size_t next_name = 1;                          // guarded by mu
  bool closed = false;                           // guarded by mu
  bool open_failed = false;                      // guarded by mu

  // Stops every reader and makes no more; close() then waits for them.
  void shut_down() {
    std::lock_guard lock(mu);
    closed = true;
    for (const auto& r : live) r.requests->raise_shutdown();
  }

  // The reader the next read goes to: the one that took the last read
  // while it has room (it is likely still awake, spinning for the next
  // request), and otherwise the next one with room, which takes over; so
  // reads spread over the readers as soon as one is busy. With none free,
  // the one with the fewest requests waiting, or SIZE_MAX when a new
  // reader should be made instead. REQUIRES: mu held, live not empty.
  size_t choose_locked() {
    const size_t n = live.size();
    const size_t first = last_reader % n;
    size_t chosen = first;
    size_t fewest = SIZE_MAX;
    bool room = false;
    for (size_t i = 0; i < n; ++i) {
      const size_t at = (first + i) % n;
      const WorkerInbox& inbox = *live[at].requests;
      if (inbox.has_room()) {
        chosen = at;
        room = true;
        break;
      }
      if (const size_t waiting = inbox.pending(); waiting < fewest) {
        fewest = waiting;
        chosen = at;
      }
    }
    if (!room && can_make_locked()) return SIZE_MAX;
    last_reader = chosen;
    return chosen;
  }

  bool can_make_locked() const { return on_demand && !closed && !open_failed && live.size() < max; }

  // Starts a reader whose thread opens its own connection; reads sent to
  // it meanwhile wait in its inbox. Null when no thread could be had.
  // REQUIRES: mu held.
  std::shared_ptr<WorkerInbox> make_locked(const std::shared_ptr<ReaderSet>& self) {
    auto inbox = std::make_shared<WorkerInbox>();
    std::shared_ptr<RunDone> done;
    if (own_threads) {
      auto run = DatabaseThreads::shared().run("sw-" + std::to_string(next_name), [self, inbox] {
        self->serve(inbox);
      });
      if (!run.ok()) {
        open_failed = true;
        return nullptr;
      }
      done = std::move(run).value();
    } else {
      done = std::make_shared<RunDone>();
      // The first turn opens the reader's connection; the following ones
      // serve it. The strand is scheduled once the handle is in `live`.
      struct Turns {
        std::shared_ptr<ReaderSet> set;
        std::shared_ptr<WorkerInbox> inbox;
        std::unique_ptr<Worker> worker;
        WorkerPool::Turn operator()() {
          if (!worker) worker = set->open_reader(inbox);
          if (!worker) return {WorkerPool::Turn::End::Done, {}};
          return worker->turn();
        }
      };
      make_worker_strand("sw-" + std::to_string(next_name), Turns{self, inbox, nullptr}, inbox, done)->schedule();
    }
    ++next_name;
    WorkerHandle handle;
    handle.requests = inbox;
    handle.join_slot->run = std::move(done);
    live.push_back(std::move(handle));
    last_reader = live.size() - 1;
    return inbox;
  }

  // The body of a reader made on demand, on a thread of its own.
  void serve(const std::shared_ptr<WorkerInbox>& inbox) {
    std::unique_ptr<Worker> worker = open_reader(inbox);
    if (!worker) return;
    StartLatch start(1);
    worker->run(start);
  }

  // Opens the connection of a reader made on demand and makes its worker;
  // null when the reader is to end at once (its inbox closed already).
  std::unique_ptr<Worker> open_reader(const std::shared_ptr<WorkerInbox>& inbox) {
    bool closed_already;
    {
      std::lock_guard lock(mu);
      closed_already = closed;
    }
    // Closed before this thread began: no connection to open and close.
    // (The waiting reads are dropped outside the lock: their answers may
    // send again.)
    if (closed_already) {
      inbox->close();
      return nullptr;
    }
    auto engine = open_engine(EngineRole::Reader);
    if (!engine.ok()) {
      // The reads already sent here go to the primary, and this database
      // makes no more readers: it serves its reads as one without any.
      {
        std::lock_guard lock(mu);
        open_failed = true;
        remove_locked(*inbox);
      }
      primary->send_all(inbox->close_and_take());
      return nullptr;
    }
    auto worker = std::make_unique<Worker>(std::move(engine).value(), inbox, /*primary=*/false);
    worker->retire_when_idle(idle_for, [this, inbox = inbox.get()] { return retire(*inbox); });
    return worker;
  }

  // A reader idle for a while leaves, unless reads wait for it.
  bool retire(const WorkerInbox& inbox) {
    std::lock_guard lock(mu);
    if (closed || inbox.pending() > 0) return false;
    remove_locked(inbox);
    return true;
  }

  // REQUIRES: mu held.
  void remove_locked(const WorkerInbox& inbox) {
    for (auto it = live.begin(); it != live.end(); ++it) {
      if (it->requests.get() != &inbox) continue;
      std::erase_if(ended, [](const auto& run) { return run->done(); });
      ended.push_back(std::move(it->join_slot->run));
      live.erase(it);
      return;
    }
  }
};

}  // namespace

struct KvDatabase::State {
  // Constant after construction.
  WorkerHandle primary;
  std::shared_ptr<ReaderSet> readers = std::make_shared<ReaderSet>();
  std::shared_ptr<ChangeNotifier> notifier;
  // Raised with the shutdown: ends the service's watch streams.
  std::shared_ptr<BroadcastSignal> closed = std::make_shared<BroadcastSignal>();

  void raise_shutdown() const {
    primary.requests->raise_shutdown();
    readers->shut_down();
    if (closed->epoch() == 0) closed->notify_all();
  }

  // A service dropped without close() (not done by the binding, which
  // always closes) stops its workers and lets them end on their own.
  ~State() { raise_shutdown(); }
};

Result<KvDatabase, StorageError> KvDatabase::create(const EngineFactory& open_engine,
                                                       std::shared_ptr<ChangeNotifier> notifier,
                                                       KvDatabaseConfig config) {
  if (config.num_workers == 0) return Err{StorageError::no_workers()};

  auto state = std::make_shared<State>();
  state->notifier = notifier;
  state->primary.requests = std::make_shared<WorkerInbox>();
  ReaderSet& readers = *state->readers;
  readers.primary = state->primary.requests;
  readers.max = config.num_workers - 1;
  readers.on_demand = config.readers_on_demand;
  readers.idle_for = config.reader_idle_for;
  readers.own_threads = config.own_threads;
  if (readers.on_demand) readers.open_engine = open_engine;
  const uint64_t made_here = readers.on_demand ? 1 : config.num_workers;
  // On threads of their own, workers made here wait for each other before
  // they serve; the creating thread does not wait for them (a worker's
  // thread exists once run() returns). As strands, they are scheduled
  // once all are made, which keeps the same order.
  auto start = std::make_shared<StartLatch>(static_cast<std::ptrdiff_t>(made_here));
  std::vector<std::shared_ptr<WorkerPool::Strand>> strands;
  // Every strand made is scheduled, whatever happens: one that is not to
  // serve finds its shutdown at its first turn.
  auto schedule_all = [&strands] {
    for (auto& strand : strands) strand->schedule();
  };

  for (uint64_t i = 0; i < made_here; ++i) {
    const bool primary = i == 0;
    WorkerHandle handle;
    if (primary) {
      handle = state->primary;
    } else {
      handle.requests = std::make_shared<WorkerInbox>();
    }

    auto backend = open_engine(primary ? EngineRole::Primary : EngineRole::Reader);
    if (!backend.ok()) {
      // Workers already started must not wait at the barrier for ones that
      // will never come: stop them and count the missing ones in.
      state->raise_shutdown();
      start->count_down(static_cast<std::ptrdiff_t>(made_here - i));
      schedule_all();
      return Err{std::move(backend).error()};
    }

    handle.may_skip_start = backend.value()->private_in_memory();
    handle.worker = std::make_shared<Worker>(std::move(backend).value(), handle.requests, primary);
    if (primary) {
      // A primary that ends on a fatal error shuts the readers down with
      // it, so that the database does not go on serving reads while it
      // refuses everything else.
      handle.worker->on_fatal([readers = state->readers] { readers->shut_down(); });
    }
    std::shared_ptr<RunDone> done;
    if (config.own_threads) {
      auto run = DatabaseThreads::shared().run("sw-" + std::to_string(i),
                                               [worker = handle.worker, start] { worker->run(*start); });
      if (!run.ok()) {
        state->raise_shutdown();
        start->count_down(static_cast<std::ptrdiff_t>(made_here - i));
        return Err{StorageError::generic("Error", "Failed to start a database thread", {std::move(run).error()})};
      }
      done = std::move(run).value();
    } else {
      done = std::make_shared<RunDone>();
      strands.push_back(make_worker_strand("sw-" + std::to_string(i), [worker = handle.worker] { return worker->turn(); },
                                           handle.requests, done));
    }
    {
      std::lock_guard lock(handle.join_slot->mu);
      handle.join_slot->run = std::move(done);
    }
    if (primary) {
      state->primary = handle;
    } else {
      std::lock_guard lock(readers.mu);
      readers.live.push_back(std::move(handle));
    }
  }
  schedule_all();
  return KvDatabase(std::move(state));
}

void KvDatabase::snapshot_read(std::vector<ReadRange> ranges, ReadDone done) const {
  send_read(ReadRequest{std::move(ranges), {},
                        closed_if_dropped<Result<SnapshotReadResult, StorageError>>(std::move(done))});
}

void KvDatabase::snapshot_read(Prepare<std::vector<ReadRange>> prepare, ReadDone done) const {
  send_read(ReadRequest{{}, std::move(prepare),
                        closed_if_dropped<Result<SnapshotReadResult, StorageError>>(std::move(done))});
}

void KvDatabase::snapshot_read_encoded(std::vector<ReadRange> ranges, EncodedReadDone done) const {
  send_read(ReadRequest{std::move(ranges), {}, {}, closed_if_dropped<EncodedReadAnswer>(std::move(done))});
}

void KvDatabase::snapshot_read_encoded(Prepare<std::vector<ReadRange>> prepare,
                                       EncodedReadDone done) const {
  send_read(ReadRequest{{}, std::move(prepare), {}, closed_if_dropped<EncodedReadAnswer>(std::move(done))});
}

// Reads go to the readers when there are any, never to the primary: its
// slot is free while it flushes a commit, and a read sent there would wait
// for the flush. With readers on demand, a read goes to the primary while
// it has nothing to do, and a reader is made when the primary is busy (or
// every reader is, and there is room for one more).
void KvDatabase::send_read(ReadRequest request) const {
  std::vector<WorkerRequest> run;
  run.emplace_back(std::move(request));
  send_reads(std::move(run));
}

void KvDatabase::send_reads(std::vector<WorkerRequest> run) const {
  ReaderSet& readers = *state_->readers;
  if (readers.max > 0) {
    std::unique_lock lock(readers.mu);
    // Once closed (or its primary failed), its readers serve nothing more.
    if (readers.closed) {
      lock.unlock();
      return state_->primary.requests->send_all(std::move(run));
    }
    std::shared_ptr<WorkerInbox> to;
    if (!readers.live.empty()) {
      const size_t chosen = readers.choose_locked();
      to = chosen == SIZE_MAX ? readers.make_locked(state_->readers) : readers.live[chosen].requests;
    } else if (readers.can_make_locked() && readers.primary->busy()) {
      to = readers.make_locked(state_->readers);
    }
    // Sent under the lock: a reader leaves only while nothing waits for it.
    if (to) return to->send_all(std::move(run));
  }
  state_->primary.requests->send_all(std::move(run));
}

// The reads travel in runs of at most kReadsPerReader, each run queued at
// one worker in one step, so that the worker serves a run in one read
// transaction while further runs go to other readers when there are any.
void KvDatabase::snapshot_read_encoded_many(std::vector<EncodedRead> reads) const {
  for (size_t begin = 0; begin < reads.size(); begin += kReadsPerReader) {
    const size_t end = std::min(reads.size(), begin + kReadsPerReader);
    std::vector<WorkerRequest> run;
    run.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) {
      run.emplace_back(ReadRequest{{}, std::move(reads[i].prepare), {},
                                   closed_if_dropped<EncodedReadAnswer>(std::move(reads[i].done))});
    }
    send_reads(std::move(run));
  }
}

void KvDatabase::atomic_write_many(std::vector<PreparedWrite> writes) const {
  std::vector<WorkerRequest> run;
  run.reserve(writes.size());
  for (PreparedWrite& w : writes) {
    run.emplace_back(WriteRequest{{}, std::move(w.prepare), closed_if_dropped<WriteAnswer>(std::move(w.done))});
  }
  state_->primary.requests->send_all(std::move(run));
}

void KvDatabase::atomic_write(AtomicWrite write, WriteDone done) const {
  state_->primary.requests->send(
      WriteRequest{std::move(write), {}, closed_if_dropped<WriteAnswer>(std::move(done))});
}

void KvDatabase::atomic_write(Prepare<AtomicWrite> prepare, WriteDone done) const {
  state_->primary.requests->send(
      WriteRequest{{}, std::move(prepare), closed_if_dropped<WriteAnswer>(std::move(done))});
}

void KvDatabase::dequeue_next_message(DequeueDone done) const {
  Reply<DequeuedMessage> reply([done = std::move(done), requests = state_->primary.requests](
                                   std::optional<DequeuedMessage> message) mutable {
    if (!message) return done(std::nullopt);
    done(QueueMessageHandle(std::move(message->id), std::move(message->payload), std::move(requests)));
  });
  state_->primary.requests->send(DequeueRequest{std::move(reply)});
}

void KvDatabase::stats(StatsDone done) const {
  state_->primary.requests->send(
      StatsRequest{closed_if_dropped<Result<DatabaseStats, StorageError>>(std::move(done))});
}

WatchStream KvDatabase::watch(std::vector<std::string> keys) const {
  return WatchStream(std::move(keys), state_->notifier, state_->primary.requests, state_->closed);
}

void KvDatabase::run_on_primary_engine(EngineTask task) const {
  state_->primary.requests->send(EngineTaskRequest{Reply<StorageEngine*>(
      [task = std::move(task)](std::optional<StorageEngine*> engine) mutable { task(engine.value_or(nullptr)); })});
}

const std::shared_ptr<ChangeNotifier>& KvDatabase::notifier() const { return state_->notifier; }

size_t KvDatabase::readers_running() const {
  std::lock_guard lock(state_->readers->mu);
  return state_->readers->live.size();
}

Result<void, std::string> KvDatabase::close() const {
  // The shutdown signal, raised for every worker before any is waited for.
  // A worker found asleep (an idle database) is stopped here, on this
  // thread, in the order its own thread would have stopped it, instead of
  // being woken and waited for; any other worker is busy, or about to wake,
  // and stops at its next wait. Readers made on demand are always waited for.
  State& s = *state_;
  auto claim = [](const WorkerHandle& w) {
    return w.worker && w.requests->raise_shutdown_and_claim_stop(w.may_skip_start);
  };
  const bool primary_claimed = claim(s.primary);
  std::vector<WorkerHandle> readers;
  std::vector<bool> reader_claimed;
  std::vector<std::shared_ptr<RunDone>> ended;
  {
    ReaderSet& set = *s.readers;
    std::lock_guard lock(set.mu);
    set.closed = true;
    readers.swap(set.live);
    ended.swap(set.ended);
    for (const auto& r : readers) {
      const bool claimed = claim(r);
      if (!claimed) r.requests->raise_shutdown();
      reader_claimed.push_back(claimed);
    }
  }
  if (s.closed->epoch() == 0) s.closed->notify_all();

  // A worker's run ends once it has closed its connection and dropped its
  // requests; its thread then parks for another database.
  auto join = [](const WorkerHandle& w, bool claimed) -> Result<void, std::string> {
    if (claimed) w.worker->stop();
    std::shared_ptr<RunDone> run;
    {
      std::lock_guard lock(w.join_slot->mu);
      if (!w.join_slot->run) return Err{std::string("can't close database twice")};
      run.swap(w.join_slot->run);
    }
    if (!claimed) run->wait();
    return {};
  };
  TRY_VOID(join(s.primary, primary_claimed));
  for (size_t i = 0; i < readers.size(); ++i) TRY_VOID(join(readers[i], reader_claimed[i]));
  for (const auto& run : ended) run->wait();
  // What the connections held (their page caches, say) goes back to the
  // system once closes have stopped for a moment.
  release_memory_soon();
  return {};
}

}  // namespace kv
