// The whole service under eight threads, for the ThreadSanitizer build (it
// also runs, faster, in the others). All threads work on one file with one
// shared ChangeNotifier, as the binding does for databases opened on the
// same file: two keep a database open for the whole run, the others open
// and close theirs again and again (the first opens race to create and
// migrate the file). Each thread writes (a key of its own and a shared
// counter), reads back, subscribes to its key on the notifier and expects
// the change to have been reported by the time its write is answered, some
// writes enqueue a message, each round watches another thread's key and the
// counter (the close must end the watch), and each round leaves a dequeue waiting whose
// message, if one is handed out, it finishes before its close (the close
// answers a dequeue still waiting).
//
// Checks beside ThreadSanitizer's own (a report makes the process exit with
// a failure status): every answer arrives, the counter equals the number
// of acknowledged writes, every read sees the thread's own last write, and
// every enqueued message is finished, queued or leased at the end.
//
// KV_SEED (varies the interleaving of operations), KV_SCALE (1: 8 threads
// x 30 rounds), KV_TIME_LIMIT_S.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/kv_database.h"
#include "sqlite/backend.h"
#include "test/reliability/harness.h"

#if defined(__SANITIZE_THREAD__)
// One exemption, inside SQLite: a connection starting a read looks at the
// WAL index's backfill count in the shared -shm mapping before it takes a
// read lock, and checks it again afterwards, while another connection may
// be rebuilding the index under its exclusive lock (first opens of a new
// file). SQLite designs that read to race and validates it; the shm locks
// that order the rest are invisible to ThreadSanitizer. Races anywhere else
// in SQLite, and all in our code, are still reported.
// (Exported, so that the sanitizer's runtime finds it.)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:walTryBeginRead\n";
}
#endif

namespace kv::reliability {
namespace {

constexpr auto kAnswerBound = std::chrono::seconds(60);
constexpr int kThreads = 8;

Tally tally;

template <class T>
std::optional<T> await(std::future<T>& f) {
  if (f.wait_for(kAnswerBound) != std::future_status::ready) return std::nullopt;
  return f.get();
}

std::optional<WriteAnswer> write(const KvDatabase& db, AtomicWrite w) {
  auto p = std::make_shared<std::promise<WriteAnswer>>();
  auto f = p->get_future();
  db.atomic_write(std::move(w), [p](WriteAnswer a) { p->set_value(std::move(a)); });
  return await(f);
}

std::optional<Result<SnapshotReadResult, StorageError>> read(const KvDatabase& db,
                                                                   std::string_view start,
                                                                   std::string_view end) {
  auto p = std::make_shared<std::promise<Result<SnapshotReadResult, StorageError>>>();
  auto f = p->get_future();
  db.snapshot_read(std::vector<ReadRange>{ReadRange{start, end, 100, false}},
                   [p](auto r) { p->set_value(std::move(r)); });
  return await(f);
}

struct Shared {
  std::string path;
  std::shared_ptr<ChangeNotifier> notifier = ChangeNotifier::create();
  std::atomic<uint64_t> acked{0};
  std::atomic<uint64_t> contended{0};
  std::atomic<uint64_t> enqueued{0};  // messages of acknowledged writes
  std::atomic<uint64_t> finished{0};  // successful finishes
  std::atomic<uint64_t> watch_reports{0};
  std::mutex mu;
  // Ids of the messages finished. A message whose lease lapsed (its
  // service stalled past the 5 s lease, waiting for another connection's
  // lock) is taken back and may be delivered and finished again.
  std::set<std::string> finished_ids;  // guarded by mu  // writes refused because another connection held the lock
};

// A watch polled over and over until it ends, fails, or is told to stop.
struct WatchChain {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reports{0};
  std::atomic<bool> settled{false};
  std::promise<std::string> ended;  // "" for an end, or what went wrong
  void settle(std::string what) {
    if (!settled.exchange(true)) ended.set_value(std::move(what));
  }
};

void poll_watch(std::shared_ptr<WatchChain> chain, WatchStream stream, size_t keys) {
  std::move(stream).next([chain, keys](WatchStream next, WatchItem item) {
    if (auto* report = std::get_if<WatchReport>(&item)) {
      ++chain->reports;
      if (report->size() != keys) return chain->settle("a watch report of the wrong size");
      if (chain->stop) return chain->settle("");
      return poll_watch(chain, std::move(next), keys);
    }
    if (auto* error = std::get_if<JsErrorBox>(&item)) return chain->settle("watch: " + error->message);
    chain->settle("");
  });
}

std::string close_checked(const KvDatabase& db) {
  auto closed = db.close();
  return closed.ok() ? "" : "close: " + closed.error();
}

// One round: open (or reuse) a database, then `ops` operations, then close
// (unless kept). Returns what went wrong, or "".
std::string round(Shared& shared, int thread, std::mt19937_64& rng, std::optional<KvDatabase>& kept,
                  int ops, uint64_t& sequence) {
  std::optional<KvDatabase> db = kept;
  if (!db) {
    auto opened = KvDatabase::create(shared.path, kOpenFlags, shared.notifier, {1});
    if (!opened.ok()) return "open: " + opened.error().message();
    db = std::move(opened).value();
  }
  const std::string key = "k/" + std::to_string(thread);

  // A consumer that waits through the round; the close answers it.
  using Dequeued = std::optional<QueueMessageHandle>;
  auto dequeued = std::make_shared<std::promise<Dequeued>>();
  auto dequeue_answer = dequeued->get_future();
  if (!kept) db->dequeue_next_message([dequeued](Dequeued m) { dequeued->set_value(std::move(m)); });

  // A watch of the next thread's key and the shared counter, for the round.
  auto watch = std::make_shared<WatchChain>();
  auto watch_ended = watch->ended.get_future();
  poll_watch(watch, db->watch({"k/" + std::to_string((thread + 1) % kThreads), "counter"}), 2);

  KeySubscription sub = shared.notifier->subscribe(key);
  for (int op = 0; op < ops; ++op) {
    const int what = int(rng() % 4);
    if (what < 2) {
      const std::string value = std::to_string(++sequence);
      auto told = std::make_shared<std::atomic<bool>>(false);
      (void)sub.mark_seen();
      sub.on_change([told] { *told = true; });
      AtomicWrite w;
      w.mutations.push_back(Mutation{key, MutationSet{KvValueView{KvValueView::Raw{value}}}, std::nullopt});
      w.mutations.push_back(
          Mutation{"counter", MutationSum{KvValueView{KvValueView::U64{1}}, {}, {}, false}, std::nullopt});
      const bool enqueue = rng() % 3 == 0;
      if (enqueue) w.enqueues.push_back(Enqueue{"job", UtcTimestamp{1}, {}, std::nullopt});
      auto answer = write(*db, std::move(w));
      if (!answer) return "write: no answer";
      if (!answer->ok()) {
        // Another connection holding the write lock past the busy timeout
        // is a refusal the caller may see; nothing else is.
        if (!answer->error().is_busy()) return "write: " + answer->error().message();
        ++shared.contended;
        --sequence;
        (void)sub.cancel_on_change();
        continue;
      }
      if (!answer->value()) return "write: a check-free write reported a failed check";
      ++shared.acked;
      if (enqueue) ++shared.enqueued;
      if (!*told) return "write answered before its key's change was reported";
    } else {
      auto r = read(*db, key, key + '\x00');
      if (!r) return "read: no answer";
      if (!r->ok()) return "read: " + r->error().message();
      const auto& entries = r->value().ranges[0].entries;
      const std::string expected = std::to_string(sequence);
      if (sequence == 0 ? !entries.empty()
                        : entries.size() != 1 ||
                              std::get<KvValue::Raw>(entries[0].value.v).data != expected) {
        return "read does not see the thread's last write";
      }
    }
    if (rng() % 8 == 0) std::this_thread::yield();
  }
  (void)sub.cancel_on_change();
  watch->stop = true;  // a kept database's watch ends at its next report
  shared.watch_reports += watch->reports;
  if (kept) return "";
  // A message handed out during the round is finished before the close.
  if (dequeue_answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    Dequeued m = dequeue_answer.get();
    if (!m) return "a dequeue was answered with nothing while its database was open";
    auto p = std::make_shared<std::promise<Result<void, StorageError>>>();
    auto f = p->get_future();
    m->finish(true, [p](Result<void, StorageError> r) { p->set_value(std::move(r)); });
    auto done = await(f);
    if (!done) return "finish: no answer";
    if (!done->ok()) return "finish: " + done->error().message();
    ++shared.finished;
    {
      std::lock_guard lock(shared.mu);
      shared.finished_ids.insert(m->id());
    }
    if (auto bad = close_checked(*db); !bad.empty()) return bad;
    if (watch_ended.wait_for(kAnswerBound) != std::future_status::ready) return "the close did not end a watch";
    return watch_ended.get();
  }
  if (auto bad = close_checked(*db); !bad.empty()) return bad;
  // The close ends the round's watch, which reported at least once.
  if (watch_ended.wait_for(kAnswerBound) != std::future_status::ready) return "the close did not end a watch";
  if (auto bad = watch_ended.get(); !bad.empty()) return bad;
  if (watch->reports == 0) return "a watch never reported";
  // The close answers a waiting dequeue (with nothing, or with a message
  // handed out just before; that one stays leased and is taken back later).
  if (dequeue_answer.wait_for(kAnswerBound) != std::future_status::ready) {
    return "a waiting dequeue was not answered by the close";
  }
  return "";
}

}  // namespace
}  // namespace kv::reliability

int main() {
  using namespace kv::reliability;
  const Settings settings = read_settings("service_threads", 300);
  const int rounds = std::max(1, int(30 * settings.scale));
  TempDir dir("kv-service-threads");
  Shared shared;
  shared.path = dir.file("kv.db");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(settings.seed * 31 + uint64_t(t));
      std::optional<kv::KvDatabase> kept;
      uint64_t sequence = 0;
      if (t < 2) {
        auto opened = kv::KvDatabase::create(shared.path, kv::kOpenFlags, shared.notifier, {1});
        tally.record(opened.ok(), "thread " + std::to_string(t) + ": open failed");
        if (!opened.ok()) return;
        kept = std::move(opened).value();
      }
      for (int r = 0; r < rounds && !past(settings); ++r) {
        const std::string bad = round(shared, t, rng, kept, 10 + int(rng() % 20), sequence);
        tally.record(bad.empty(), "thread " + std::to_string(t) + ", round " + std::to_string(r) + ": " + bad);
      }
      if (kept) {
        auto closed = kept->close();
        tally.record(closed.ok(), "thread " + std::to_string(t) + ": close failed");
      }
    });
  }
  for (auto& t : threads) t.join();

  // The counter holds exactly the acknowledged writes.
  PlainDb db(shared.path);
  const std::string counter = query(db.get(), "select hex(v) from kv where k = cast('counter' as blob)");
  uint64_t stored = 0;
  for (size_t i = 0; i + 1 < counter.size() && i < 16; i += 2) {
    stored |= std::strtoull(counter.substr(i, 2).c_str(), nullptr, 16) << (4 * i);
  }
  tally.record(stored == shared.acked, "counter " + std::to_string(stored) + " but " +
                                           std::to_string(shared.acked.load()) + " writes acknowledged");
  // No message lost: each was finished, or is still queued or leased (a
  // message taken back after a lapsed lease may be both).
  std::set<std::string> accounted = shared.finished_ids;
  for (const char* table : {"queue", "queue_running"}) {
    const std::string ids = query(db.get(), std::string("select id from ") + table);
    for (size_t pos = 0; pos < ids.size();) {
      const size_t end = std::min(ids.find('\n', pos), ids.size());
      accounted.insert(ids.substr(pos, end - pos));
      pos = end + 1;
    }
  }
  tally.record(accounted.size() == shared.enqueued,
               std::to_string(shared.enqueued.load()) + " messages enqueued but " +
                   std::to_string(accounted.size()) + " finished or left");
  std::printf("%d threads, %llu writes acknowledged, %llu refused as busy, %llu messages enqueued, "
              "%zu finished (%llu finishes), %llu watch reports\n",
              kThreads, static_cast<unsigned long long>(shared.acked.load()),
              static_cast<unsigned long long>(shared.contended.load()),
              static_cast<unsigned long long>(shared.enqueued.load()), shared.finished_ids.size(),
              static_cast<unsigned long long>(shared.finished.load()),
              static_cast<unsigned long long>(shared.watch_reports.load()));
  return tally.finish();
}
