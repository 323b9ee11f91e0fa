#include "service/kv_database.h"

#include <atomic>
#include <cstdint>
#include <latch>
#include <mutex>
#include <utility>

#include "service/database_threads.h"
#include "service/worker.h"
#include "service/worker_inbox.h"

namespace kv {

std::string KvDatabaseError::message() const {
  if (kind_ == Kind::NumWorkersTooSmall) return "num_workers must be at least 1";
  return backend_->message();
}

std::vector<std::string> KvDatabaseError::causes() const {
  if (kind_ == Kind::NumWorkersTooSmall) return {};
  return backend_->causes();
}

namespace {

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

}  // namespace

struct KvDatabase::State {
  // Constant after construction.
  WorkerHandle primary;
  std::vector<WorkerHandle> readers;
  std::shared_ptr<ChangeNotifier> notifier;
  // The reader that took the last read (see send_read); a hint only, so
  // relaxed: racing senders at worst pick the same reader.
  std::atomic<size_t> last_reader{0};
  // Raised with the shutdown: ends the service's watch streams.
  std::shared_ptr<BroadcastSignal> closed = std::make_shared<BroadcastSignal>();

  void raise_shutdown() const {
    primary.requests->raise_shutdown();
    for (const auto& r : readers) r.requests->raise_shutdown();
    if (closed->epoch() == 0) closed->notify_all();
  }

  // A service dropped without close() (not done by the binding, which
  // always closes) stops its workers and lets them end on their own.
  ~State() { raise_shutdown(); }
};

Result<KvDatabase, KvDatabaseError> KvDatabase::create(const EngineFactory& open_engine,
                                                       std::shared_ptr<ChangeNotifier> notifier,
                                                       KvDatabaseConfig config) {
  if (config.num_workers == 0) return Err{KvDatabaseError::num_workers_too_small()};

  auto state = std::make_shared<State>();
  state->notifier = notifier;
  state->primary.requests = std::make_shared<WorkerInbox>();
  // The workers wait for each other before they serve; the creating thread
  // does not wait for them (a worker's thread exists once run() returns).
  auto start = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(config.num_workers));

  for (uint64_t i = 0; i < config.num_workers; ++i) {
    const bool primary = i == 0;
    WorkerHandle handle;
    if (primary) {
      handle = state->primary;
    } else {
      handle.requests = std::make_shared<WorkerInbox>();
    }

    auto backend = open_engine(primary);
    if (!backend.ok()) {
      // Workers already started must not wait at the barrier for ones that
      // will never come: stop them and count the missing ones in.
      state->raise_shutdown();
      start->count_down(static_cast<std::ptrdiff_t>(config.num_workers - i));
      return Err{KvDatabaseError::backend(std::move(backend).error())};
    }

    handle.may_skip_start = backend.value()->private_in_memory();
    handle.worker = std::make_shared<Worker>(std::move(backend).value(), handle.requests, primary);
    auto run = DatabaseThreads::shared().run("sw-" + std::to_string(i),
                                             [worker = handle.worker, start] { worker->run(*start); });
    if (!run.ok()) {
      state->raise_shutdown();
      start->count_down(static_cast<std::ptrdiff_t>(config.num_workers - i));
      return Err{KvDatabaseError::backend(SqliteBackendError::generic(
          "Error", "Failed to start a database thread", {std::move(run).error()}))};
    }
    {
      std::lock_guard lock(handle.join_slot->mu);
      handle.join_slot->run = std::move(run).value();
    }
    if (primary) {
      state->primary = handle;
    } else {
      state->readers.push_back(std::move(handle));
    }
  }
  return KvDatabase(std::move(state));
}

void KvDatabase::snapshot_read(std::vector<ReadRange> ranges, ReadDone done) const {
  send_read(ReadRequest{std::move(ranges), {},
                        closed_if_dropped<Result<SnapshotReadResult, SqliteBackendError>>(std::move(done))});
}

void KvDatabase::snapshot_read(Prepare<std::vector<ReadRange>> prepare, ReadDone done) const {
  send_read(ReadRequest{{}, std::move(prepare),
                        closed_if_dropped<Result<SnapshotReadResult, SqliteBackendError>>(std::move(done))});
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
// for the flush. A read goes to the reader that took the last one while it
// has room (it is likely still awake, spinning for the next request), and
// otherwise to the next reader with room, which takes over; so reads spread
// over the readers as soon as one is busy. With none free, the read waits
// at the one with the fewest requests waiting.
void KvDatabase::send_read(ReadRequest request) const {
  const auto& readers = state_->readers;
  if (readers.empty()) return state_->primary.requests->send(std::move(request));
  const size_t n = readers.size();
  const size_t first = state_->last_reader.load(std::memory_order_relaxed);
  size_t chosen = first;
  size_t fewest = SIZE_MAX;
  for (size_t i = 0; i < n; ++i) {
    const size_t at = (first + i) % n;
    const WorkerInbox& inbox = *readers[at].requests;
    if (inbox.has_room()) {
      chosen = at;
      break;
    }
    if (const size_t waiting = inbox.pending(); waiting < fewest) {
      fewest = waiting;
      chosen = at;
    }
  }
  if (chosen != first) state_->last_reader.store(chosen, std::memory_order_relaxed);
  readers[chosen].requests->send(std::move(request));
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
      StatsRequest{closed_if_dropped<Result<DatabaseStats, SqliteBackendError>>(std::move(done))});
}

void KvDatabase::run_on_primary(UniqueFunction<void(StorageEngine&)> task) const {
  state_->primary.requests->send(EngineTaskRequest{std::move(task)});
}

WatchStream KvDatabase::watch(std::vector<std::string> keys) const {
  return WatchStream(std::move(keys), state_->notifier, state_->primary.requests, state_->closed);
}

const std::shared_ptr<ChangeNotifier>& KvDatabase::notifier() const { return state_->notifier; }

Result<void, std::string> KvDatabase::close() const {
  // The shutdown signal, raised for every worker before any is waited for.
  // A worker found asleep (an idle database) is stopped here, on this
  // thread, in the order its own thread would have stopped it, instead of
  // being woken and waited for; any other worker is busy, or about to wake,
  // and stops at its next wait.
  State& s = *state_;
  auto claim = [](const WorkerHandle& w) { return w.requests->raise_shutdown_and_claim_stop(w.may_skip_start); };
  const bool primary_claimed = claim(s.primary);
  std::vector<bool> reader_claimed;
  for (const auto& r : s.readers) reader_claimed.push_back(claim(r));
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
  for (size_t i = 0; i < s.readers.size(); ++i) TRY_VOID(join(s.readers[i], reader_claimed[i]));
  return {};
}

}  // namespace kv
