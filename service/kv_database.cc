#include "service/kv_database.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <thread>
#include <utility>

#include "service/spin_wait.h"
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
  // Holds the thread until close() takes it.
  struct JoinSlot {
    std::mutex mu;
    std::optional<std::thread> thread;  // guarded by mu
    std::atomic<bool> ended{false};     // the thread body has returned
  };
  std::shared_ptr<JoinSlot> join_slot = std::make_shared<JoinSlot>();
};

}  // namespace

struct KvDatabase::State {
  // Constant after construction.
  WorkerHandle primary;
  std::vector<WorkerHandle> readers;
  std::shared_ptr<ChangeNotifier> notifier;
  // Raised with the shutdown: ends the service's watch streams.
  std::shared_ptr<BroadcastSignal> closed = std::make_shared<BroadcastSignal>();

  void raise_shutdown() const {
    primary.requests->raise_shutdown();
    for (const auto& r : readers) r.requests->raise_shutdown();
    if (closed->epoch() == 0) closed->notify_all();
  }

  // A service dropped without close() (not done by the binding, which
  // always closes) stops its workers and lets them end on their own: the
  // last handle may be released on a worker thread, which cannot join itself.
  ~State() {
    raise_shutdown();
    auto detach = [](WorkerHandle& w) {
      std::lock_guard lock(w.join_slot->mu);
      if (w.join_slot->thread) {
        w.join_slot->thread->detach();
        w.join_slot->thread.reset();
      }
    };
    detach(primary);
    for (auto& r : readers) detach(r);
  }
};

namespace {

// open() and close() wait on the JavaScript thread for a worker to start or
// end, which takes some tens of microseconds; sleeping through it costs a
// wake-up that on some machines takes milliseconds. So they poll for a
// short while first, and only then sleep.
constexpr auto kPollStartStopFor = std::chrono::milliseconds(2);

template <class Ready>
void poll_briefly(Ready ready) {
  spin_until(std::chrono::steady_clock::now() + kPollStartStopFor, /*yield=*/false, ready);
}

Result<std::unique_ptr<SqliteBackend>, SqliteBackendError> open_backend(
    const std::string& path, int flags, const std::shared_ptr<ChangeNotifier>& notifier,
    bool primary) {
  TRY(Connection connection, open_connection(path, flags));
  return SqliteBackend::create(std::move(connection), notifier, primary);
}

}  // namespace

Result<KvDatabase, KvDatabaseError> KvDatabase::create(const std::string& path, int flags,
                                                       std::shared_ptr<ChangeNotifier> notifier,
                                                       KvDatabaseConfig config) {
  if (config.num_workers == 0) return Err{KvDatabaseError::num_workers_too_small()};

  auto state = std::make_shared<State>();
  state->notifier = notifier;
  state->primary.requests = std::make_shared<WorkerInbox>();
  auto start = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(config.num_workers + 1));

  for (uint64_t i = 0; i < config.num_workers; ++i) {
    const bool primary = i == 0;
    WorkerHandle handle;
    if (primary) {
      handle = state->primary;
    } else {
      handle.requests = std::make_shared<WorkerInbox>();
    }

    auto backend = open_backend(path, flags, notifier, primary);
    if (!backend.ok()) {
      // Workers already started must not wait at the barrier for ones that
      // will never come: stop them and count the missing ones in.
      state->raise_shutdown();
      start->count_down(static_cast<std::ptrdiff_t>(config.num_workers - i + 1));
      return Err{KvDatabaseError::backend(std::move(backend).error())};
    }

    auto worker = std::make_shared<Worker>(std::move(backend).value(), handle.requests, primary);
    const std::string name = "sw-" + std::to_string(i);
    std::thread thread([worker, start, name, slot = handle.join_slot] {
      pthread_setname_np(pthread_self(), name.c_str());
      worker->run(*start);
      slot->ended.store(true, std::memory_order_release);
    });
    {
      std::lock_guard lock(handle.join_slot->mu);
      handle.join_slot->thread.emplace(std::move(thread));
    }
    if (!primary) state->readers.push_back(std::move(handle));
  }

  start->count_down();
  poll_briefly([&] { return start->try_wait(); });
  start->wait();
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

// The first candidate with room wins: readers in creation order, then the
// primary. With none free, the request waits at the least loaded one.
void KvDatabase::send_read(ReadRequest request) const {
  WorkerInbox* target = nullptr;
  for (const auto& r : state_->readers) {
    if (r.requests->has_room()) {
      target = r.requests.get();
      break;
    }
  }
  if (!target && !state_->readers.empty() && !state_->primary.requests->has_room()) {
    size_t best = state_->primary.requests->pending();
    target = state_->primary.requests.get();
    for (const auto& r : state_->readers) {
      if (const size_t n = r.requests->pending(); n < best) {
        best = n;
        target = r.requests.get();
      }
    }
  }
  if (!target) target = state_->primary.requests.get();
  target->send(std::move(request));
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

WatchStream KvDatabase::watch(std::vector<std::string> keys) const {
  return WatchStream(std::move(keys), state_->notifier, state_->primary.requests, state_->closed);
}

const std::shared_ptr<ChangeNotifier>& KvDatabase::notifier() const { return state_->notifier; }

Result<void, std::string> KvDatabase::close() const {
  state_->raise_shutdown();
  auto join = [](WorkerHandle& w) -> Result<void, std::string> {
    std::optional<std::thread> thread;
    {
      std::lock_guard lock(w.join_slot->mu);
      if (!w.join_slot->thread) return Err{std::string("can't close database twice")};
      thread.swap(w.join_slot->thread);
    }
    poll_briefly([&] { return w.join_slot->ended.load(std::memory_order_acquire); });
    thread->join();
    return {};
  };
  TRY_VOID(join(state_->primary));
  for (auto& r : state_->readers) TRY_VOID(join(r));
  return {};
}

}  // namespace kv
