#include "service/kv_database.h"
#include "service/worker_pool.h"
#include "sqlite/backend.h"
#include "sqlite/storage_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kv {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// Each call makes its own notifier. Tests whose services must share one call create() themselves.
KvDatabase open_db(const std::string& path, bool in_memory = false, uint64_t workers = 1) {
  auto db = KvDatabase::create(path, open_flags(in_memory), ChangeNotifier::create(), {workers});
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
  return std::move(db).value();
}

// Blocking wrappers over the continuation interface, for tests.
Result<SnapshotReadResult, StorageError> read(const KvDatabase& db, std::vector<ReadRange> ranges) {
  std::promise<Result<SnapshotReadResult, StorageError>> p;
  auto f = p.get_future();
  db.snapshot_read(std::move(ranges), [&p](auto r) { p.set_value(std::move(r)); });
  return f.get();
}

WriteAnswer write(const KvDatabase& db, AtomicWrite w) {
  std::promise<WriteAnswer> p;
  auto f = p.get_future();
  db.atomic_write(std::move(w), [&p](WriteAnswer a) { p.set_value(std::move(a)); });
  return f.get();
}

// Callers keep key and value alive until the write is answered. A temporary inside write(db,
// set(...)) lasts long enough, as it is destroyed only after the blocking write() has returned.
AtomicWrite set(std::string_view key, std::string_view value) {
  AtomicWrite w;
  w.mutations.push_back(
      Mutation{key, MutationSet{KvValueView{KvValueView::Raw{value}}}, std::nullopt});
  return w;
}

// A single range, so its entries are found in ranges[0]. The limit is well above the 40 entries of
// the largest test here.
const std::vector<ReadRange> kEverything = {ReadRange{"", "\xff", 1000, false}};

TEST(KvDatabase, RefusesZeroWorkers) {
  auto db = KvDatabase::create(":memory:", open_flags(true), ChangeNotifier::create(), {0});
  ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().message(), "num_workers must be at least 1");
}

TEST(KvDatabase, AnEngineTaskRunsWithThePrimarysEngineOnItsThreadAndGetsNothingOnceClosed) {
  TempDir dir;
  KvDatabase db = open_db(dir.file("task.db"), false, 3);
  ASSERT_TRUE(write(db, set("k", "v")).ok());
  struct Seen {
    bool sqlite = false;
    EngineRole role = EngineRole::Reader;
    std::thread::id thread;
  };
  auto run = [&db] {
    std::promise<std::optional<Seen>> p;
    auto f = p.get_future();
    db.run_on_primary_engine([&p](StorageEngine* engine) {
      if (!engine) return p.set_value(std::nullopt);
      p.set_value(Seen{dynamic_cast<SqliteBackend*>(engine) != nullptr, engine->role(), std::this_thread::get_id()});
    });
    return f.get();
  };
  const auto seen = run();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->sqlite);
  EXPECT_EQ(seen->role, EngineRole::Primary);
  EXPECT_NE(seen->thread, std::this_thread::get_id());
  ASSERT_TRUE(db.close().ok());
  EXPECT_FALSE(run());
}

TEST(KvDatabase, OpenFailureCarriesTheStorageError) {
  auto db = KvDatabase::create("/nonexistent/dir/x.db", open_flags(false), ChangeNotifier::create(), {1});
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), StorageError::Kind::EngineError);
  EXPECT_EQ(db.error().message(), "unable to open database file: /nonexistent/dir/x.db");
  EXPECT_EQ(db.error().causes(), std::vector<std::string>{"Error code 14: Unable to open the database file"});
}

TEST(KvDatabase, OneWorkerNamedSw0ServesReadsAndWrites) {
  KvDatabase db = open_db(":memory:", true);
  std::promise<std::string> name;
  db.atomic_write(set("k", "v"), [&name](WriteAnswer a) {
    name.set_value(a.ok() && a.value() ? WorkerPool::current_strand() : "write failed");
  });
  EXPECT_EQ(name.get_future().get(), "sw-0");
  auto r = read(db, kEverything);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->ranges.size(), 1u);
  ASSERT_EQ(r->ranges[0].entries.size(), 1u);
  EXPECT_EQ(r->ranges[0].entries[0].key, "k");
  ASSERT_TRUE(db.close().ok());
}

TEST(KvDatabase, CloseAnswersWaitingDequeuesWithNothingAndLaterCallsWithDatabaseClosed) {
  KvDatabase db = open_db(":memory:", true);
  KvDatabase copy = db;
  std::promise<bool> dequeued;
  db.dequeue_next_message([&](std::optional<QueueMessageHandle> m) { dequeued.set_value(m.has_value()); });
  // Requests pile up behind each other; close stops the worker at its next
  // wait, and whatever is still waiting is dropped unanswered.
  std::atomic<int> answered{0}, closed{0};
  std::vector<std::promise<void>> done(200);
  for (auto& d : done) {
    db.snapshot_read(kEverything, [&, &d = d](auto r) {
      if (r.ok()) {
        answered++;
      } else if (r.error().kind() == StorageError::Kind::DatabaseClosed) {
        closed++;
      }
      d.set_value();
    });
  }
  ASSERT_TRUE(db.close().ok());
  EXPECT_FALSE(dequeued.get_future().get());
  for (auto& d : done) d.get_future().get();
  EXPECT_EQ(answered + closed, 200);

  auto after = read(copy, kEverything);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "Database is closed.");
  auto w = write(copy, set("k", "v"));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), StorageError::Kind::DatabaseClosed);
  auto again = copy.close();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "can't close database twice");
}

// A worker asleep when its database closes is stopped by the closing
// thread itself: the waiting consumer is answered there, and the
// connection is closed (the file's log removed) when close returns. A
// worker that happens to be awake (its commit look every 50 ms while a
// consumer waits) stops on its own thread instead, so a few rounds are
// allowed for the first path to show.
TEST(KvDatabase, CloseStopsAnIdleWorkerOnTheClosingThread) {
  TempDir dir;
  bool stopped_here = false;
  for (int round = 0; round < 10 && !stopped_here; ++round) {
    // A new file each round, so the check for the log is not misled by an earlier round.
    const std::string file = dir.file("idle" + std::to_string(round) + ".db");
    KvDatabase db = open_db(file);
    std::promise<std::pair<bool, std::thread::id>> dequeued;
    db.dequeue_next_message([&](std::optional<QueueMessageHandle> m) {
      // The id tells who stopped the worker: the dequeue is answered by whichever thread drops the
      // waiting requests.
      dequeued.set_value({m.has_value(), std::this_thread::get_id()});
    });
    // Makes SQLite create the log file, and shows that the worker is past its start-up and
    // serving.
    ASSERT_TRUE(write(db, set("k", "v")).ok());
    ASSERT_TRUE(fs::exists(file + "-wal"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // well past the worker's spin
    ASSERT_TRUE(db.close().ok());
    // SQLite removes the log when the last connection closes cleanly, and this service's one
    // worker holds the only connection.
    EXPECT_FALSE(fs::exists(file + "-wal")) << "connection still open after close";
    auto [message, answered_on] = dequeued.get_future().get();
    EXPECT_FALSE(message);
    stopped_here = answered_on == std::this_thread::get_id();
  }
  EXPECT_TRUE(stopped_here);
}

// The worker serving the calling continuation.
std::string thread_name() { return WorkerPool::current_strand(); }

// Each read's preparation holds its reader until `release` opens; a reader
// holds at most one running read and one in its slot, so the fourth read
// must have gone to the second reader. None goes to the primary.
TEST(KvDatabase, ReadsSpreadOverTheReadersAndNeverReachThePrimary) {
  TempDir dir;
  // Three workers are the primary sw-0 and the readers sw-1 and sw-2.
  KvDatabase db = open_db(dir.file("readers.db"), false, 3);
  // Gives every read exactly one entry to find, which is how a good read is told from a bad one
  // below.
  ASSERT_TRUE(write(db, set("a", "1")).ok());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::multiset<std::string> served;
  std::vector<std::promise<void>> done(4);
  for (auto& d : done) {
    // Runs on the reader, not on the sending thread, so waiting here occupies the reader. Each
    // closure has its own copy of the shared future, as several threads wait on it.
    auto prepare = [released]() -> std::optional<std::vector<ReadRange>> {
      released.wait();
      return kEverything;
    };
    db.snapshot_read(std::move(prepare), [&, &d = d](auto r) {
      {
        // Both readers may run their continuations at the same moment.
        std::lock_guard lock(mu);
        served.insert(r.ok() && r->ranges[0].entries.size() == 1 ? thread_name() : "bad read");
      }
      d.set_value();
    });
  }
  // Opened only after all four reads were sent; sending does not block, even while both readers
  // are held.
  release.set_value();
  for (auto& d : done) d.get_future().get();
  EXPECT_EQ(served.count("bad read"), 0u);
  EXPECT_EQ(served.count("sw-0"), 0u);
  // The exact split depends on how soon a reader empties its slot. If sw-1 has not yet taken the
  // first read, the second already goes to sw-2; otherwise the second fills the slot and the third
  // moves on.
  EXPECT_GE(served.count("sw-1"), 1u);
  EXPECT_GE(served.count("sw-2"), 1u);
  ASSERT_TRUE(db.close().ok());
}

// Readers have connections of their own: a read sent once a write was
// answered still sees that write, every time, while other writes commit
// beside it.
TEST(KvDatabase, AReadAfterAnAnsweredWriteSeesIt) {
  TempDir dir;
  KvDatabase db = open_db(dir.file("visible.db"), false, 3);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    // The answers are ignored: these writes are there only to keep the primary committing during
    // the reads.
    for (int i = 0; !stop; ++i) (void)write(db, set("other", std::to_string(i)));
  });
  std::set<std::string> readers;
  for (int i = 0; i < 300; ++i) {
    const std::string value = std::to_string(i);
    ASSERT_TRUE(write(db, set("k", value)).ok());
    std::promise<std::pair<std::string, std::string>> seen;
    // The range from "k" to "l" leaves out the key "other", so the second writer cannot affect the
    // result.
    db.snapshot_read({ReadRange{"k", "l", 1, false}}, [&seen](auto r) {
      std::string got = "no entry";
      if (!r.ok()) {
        // An error's text stands in for the value, so a failed comparison shows the cause.
        got = r.error().message();
      } else if (r->ranges[0].entries.size() == 1) {
        got = std::string(std::get<KvValue::Raw>(r->ranges[0].entries[0].value.v).data);
      }
      seen.set_value({got, thread_name()});
    });
    auto [got, reader] = seen.get_future().get();
    ASSERT_EQ(got, value) << "round " << i << " on " << reader;
    readers.insert(reader);
  }
  // The writer is stopped and joined before close(), so it does not go on writing to a closed
  // service.
  stop = true;
  other.join();
  // Nothing is asked about how the readers share the work: send_read stays with the last one while
  // it has room, so a single reader may serve all 300 reads.
  EXPECT_EQ(readers.count("sw-0"), 0u);
  ASSERT_TRUE(db.close().ok());
}

// Several threads opening, writing, reading and closing services on one
// file at once (run under ThreadSanitizer in CI).
TEST(KvDatabase, ConcurrentServicesOnOneFile) {
  TempDir dir;
  const std::string path = dir.file("shared.db");
  auto notifier = ChangeNotifier::create();
  KvDatabase long_lived = std::move(KvDatabase::create(path, open_flags(false), notifier, {1})).value();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        auto db = KvDatabase::create(path, open_flags(false), notifier, {1});
        if (!db.ok()) {
          failures++;
          continue;
        }
        // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "t" + string&&.
        std::string key = "t";
        key += std::to_string(t) + "-" + std::to_string(round);
        if (auto w = write(*db, set(key, "v")); !w.ok() || !w.value()) failures++;
        if (auto w = write(long_lived, set(key + "-shared", "v")); !w.ok()) failures++;
        if (auto r = read(*db, kEverything); !r.ok()) failures++;
        if (auto r = read(long_lived, kEverything); !r.ok()) failures++;
        if (!db->close().ok()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  auto r = read(long_lived, kEverything);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ranges[0].entries.size(), 40u);
  ASSERT_TRUE(long_lived.close().ok());
}

// --- Readers made on demand ---

KvDatabaseConfig on_demand(std::chrono::milliseconds idle_for, uint64_t readers = 1) {
  KvDatabaseConfig config{1 + readers};
  config.readers_on_demand = true;
  config.reader_idle_for = idle_for;
  return config;
}

// Holds the primary busy in a write until released.
struct HeldWrite {
  std::promise<void> release;
  std::promise<void> started;
  std::promise<WriteAnswer> answer;
  void start(const KvDatabase& db, std::string key) {
    std::shared_future<void> released = release.get_future().share();
    db.atomic_write(Prepare<AtomicWrite>([this, released, key]() -> std::optional<AtomicWrite> {
                      started.set_value();
                      released.wait();
                      return set(key, "held");
                    }),
                    [this](WriteAnswer a) { answer.set_value(std::move(a)); });
    started.get_future().wait();
  }
};

// The value of `key` and the thread that read it.
std::pair<std::string, std::string> read_key(const KvDatabase& db, const std::string& key) {
  std::promise<std::pair<std::string, std::string>> seen;
  const std::string end = key + '\0';  // the range's bounds are views: they outlive the read
  db.snapshot_read({ReadRange{key, end, 1, false}}, [&seen](auto r) {
    std::string got = "no entry";
    if (!r.ok()) {
      got = r.error().message();
    } else if (r->ranges[0].entries.size() == 1) {
      got = std::string(std::get<KvValue::Raw>(r->ranges[0].entries[0].value.v).data);
    }
    seen.set_value({got, thread_name()});
  });
  return seen.get_future().get();
}

bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// An idle database has no reader: its reads go to the primary. A read
// that would wait behind a long write gets a reader, which answers at once
// and is given back once idle; the next read behind a write makes a new one.
TEST(KvDatabaseReaders, AReaderIsMadeForAReadBehindTheWritesAndGivenBackWhenIdle) {
  TempDir dir;
  auto db = KvDatabase::create(dir.file("demand.db"), open_flags(false), ChangeNotifier::create(),
                               on_demand(std::chrono::milliseconds(50)));
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(write(*db, set("k", "1")).ok());
  // The primary serves reads while it has nothing else to do. Right after
  // a commit it may still be busy with it (on a loaded machine), and then
  // a reader serves the read: once that one is given back, the primary
  // serves them.
  EXPECT_TRUE(eventually([&] {
    return db->readers_running() == 0 && read_key(*db, "k") == std::make_pair(std::string("1"), std::string("sw-0"));
  })) << "no read served by an idle primary";
  EXPECT_TRUE(eventually([&] { return db->readers_running() == 0; }));

  std::string previous;
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(write(*db, set("k", "1")).ok());
    HeldWrite held;
    held.start(*db, "k");
    const auto [value, reader] = read_key(*db, "k");
    EXPECT_EQ(value, "1");
    EXPECT_NE(reader, "sw-0") << "a read behind a held write waited for the primary";
    EXPECT_NE(reader, previous) << "the reader given back was not made anew";
    previous = reader;
    EXPECT_EQ(db->readers_running(), 1u);
    held.release.set_value();
    ASSERT_TRUE(held.answer.get_future().get().ok());
    EXPECT_EQ(read_key(*db, "k").first, "held");
    EXPECT_TRUE(eventually([&] { return db->readers_running() == 0; })) << reader << " was not given back";
  }
  ASSERT_TRUE(db->close().ok());
}

// Readers that retire after a millisecond come and go between the reads
// of a busy writer: every read sent once a write was answered sees that
// write, none is lost or answered as closed, and close ends the reader
// that is running (or opening) with reads in flight.
TEST(KvDatabaseReaders, ReadersComingAndGoingKeepEveryReadAndItsOrder) {
  TempDir dir;
  auto made = KvDatabase::create(dir.file("churn.db"), open_flags(false), ChangeNotifier::create(),
                                 on_demand(std::chrono::milliseconds(1), 2));
  ASSERT_TRUE(made.ok());
  const KvDatabase db = *made;
  std::atomic<bool> stop{false};
  std::thread other([&] {
    for (int i = 0; !stop; ++i) (void)write(db, set("other", std::to_string(i)));
  });
  std::set<std::string> threads;
  for (int i = 0; i < 300; ++i) {
    const std::string value = std::to_string(i);
    ASSERT_TRUE(write(db, set("k", value)).ok());
    auto [got, on] = read_key(db, "k");
    ASSERT_EQ(got, value) << "round " << i << " on " << on;
    threads.insert(on);
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let readers retire
  }
  stop = true;
  other.join();
  EXPECT_GE(threads.size(), 3u) << "reads served by the primary and by more than one reader";

  std::atomic<int> answered{0};
  std::vector<std::promise<void>> done(100);
  {
    HeldWrite held;
    held.start(db, "k");
    for (auto& d : done) {
      db.snapshot_read(kEverything, [&, &d = d](auto r) {
        if (r.ok() || r.error().kind() == StorageError::Kind::DatabaseClosed) answered++;
        d.set_value();
      });
    }
    held.release.set_value();
    ASSERT_TRUE(db.close().ok());
  }
  for (auto& d : done) d.get_future().get();
  EXPECT_EQ(answered, 100);
  EXPECT_EQ(db.readers_running(), 0u);
}

// A reader whose connection cannot be opened hands its reads to the
// primary, which serves them after its write; the database makes no more.
TEST(KvDatabaseReaders, AReaderThatCannotOpenHandsItsReadsToThePrimary) {
  TempDir dir;
  const std::string path = dir.file("noreader.db");
  auto notifier = ChangeNotifier::create();
  std::atomic<int> reader_opens{0};
  auto open_engine = [&](EngineRole role) -> Result<std::unique_ptr<StorageEngine>, StorageError> {
    if (role == EngineRole::Reader) {
      reader_opens++;
      return Err{StorageError::generic("Error", "no reader here")};
    }
    TRY(Connection connection, open_connection(path, open_flags(false)));
    TRY(std::unique_ptr<SqliteBackend> backend, SqliteBackend::create(std::move(connection), notifier, role));
    return std::unique_ptr<StorageEngine>(std::move(backend));
  };
  auto db = KvDatabase::create(open_engine, notifier, on_demand(std::chrono::milliseconds(1000)));
  ASSERT_TRUE(db.ok());
  for (int round = 0; round < 2; ++round) {
    HeldWrite held;
    held.start(*db, "k");
    std::promise<std::pair<std::string, std::string>> seen;
    auto seen_future = seen.get_future();
    std::thread reader([&] { seen.set_value(read_key(*db, "k")); });
    ASSERT_TRUE(eventually([&] { return reader_opens == 1; }));
    held.release.set_value();
    EXPECT_EQ(seen_future.get(), std::make_pair(std::string("held"), std::string("sw-0")));
    reader.join();
  }
  EXPECT_EQ(reader_opens, 1);
  ASSERT_TRUE(db->close().ok());
}

// --- The queue's consumers and the background maintenance ---

AtomicWrite enqueue(std::string_view payload, int64_t deadline_ms = 0) {
  AtomicWrite w;
  // The default deadline of 0 is long past, so the message is due as soon as it is stored.
  w.enqueues.push_back(Enqueue{payload, UtcTimestamp{deadline_ms}, {}, std::nullopt});
  return w;
}

// A dequeue whose answer can be waited for, with a time limit.
struct PendingDequeue {
  // Shared with the continuation, so an answer that arrives after this object is gone still has a
  // promise to fulfil.
  std::shared_ptr<std::promise<std::optional<QueueMessageHandle>>> promise =
      std::make_shared<std::promise<std::optional<QueueMessageHandle>>>();
  // Must be declared after promise: members are initialised in declaration order.
  std::future<std::optional<QueueMessageHandle>> future = promise->get_future();

  explicit PendingDequeue(const KvDatabase& db) {
    db.dequeue_next_message([p = promise](std::optional<QueueMessageHandle> m) { p->set_value(std::move(m)); });
  }
  // Leaves the answer in the future, so it can be asked again after a timeout; future.get() takes
  // the answer and works once.
  bool ready_within(std::chrono::milliseconds ms) { return future.wait_for(ms) == std::future_status::ready; }
};

Result<void, StorageError> finish(const QueueMessageHandle& m, bool success) {
  std::promise<Result<void, StorageError>> p;
  auto f = p.get_future();
  m.finish(success, [&p](Result<void, StorageError> r) { p.set_value(std::move(r)); });
  return f.get();
}

TEST(KvDatabaseQueue, AnEnqueueThroughOneServiceWakesAConsumerOfAnotherOnTheSameFile) {
  TempDir dir;
  auto notifier = ChangeNotifier::create();  // shared, as the binding shares it per file
  auto a = KvDatabase::create(dir.file("q.db"), open_flags(false), notifier, {1});
  auto c = KvDatabase::create(dir.file("q.db"), open_flags(false), notifier, {1});
  ASSERT_TRUE(a.ok() && c.ok());
  PendingDequeue waiting(c.value());
  // Shows that the queue was empty, so the answer below must come from the enqueue that follows.
  EXPECT_FALSE(waiting.ready_within(std::chrono::milliseconds(20)));
  ASSERT_TRUE(write(a.value(), enqueue("hello")).ok());
  ASSERT_TRUE(waiting.ready_within(std::chrono::seconds(2)));
  auto m = waiting.future.get();
  ASSERT_TRUE(m);
  auto payload = m->take_payload();
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload.value(), "hello");
  EXPECT_EQ(m->take_payload().error(), "can't take payload twice");
  // The finish goes back to the service that handed the message out.
  EXPECT_TRUE(finish(*m, true).ok());
  ASSERT_TRUE(a.value().close().ok());
  ASSERT_TRUE(c.value().close().ok());
  // The handle holds its service's inbox itself, so it can still be used after the close and gets
  // an error back.
  EXPECT_EQ(finish(*m, true).error().message(), "Database is closed.");
}

TEST(KvDatabaseQueue, HandOutPausesAtOneHundredRunningMessagesUntilAFinish) {
  KvDatabase db = open_db(":memory:", true);
  // One message more than may run at once. The deadlines 0 to 100 are all long past, so only the
  // cap can hold back the last.
  for (int i = 0; i < 101; ++i) ASSERT_TRUE(write(db, enqueue("m", i)).ok());
  std::vector<QueueMessageHandle> held;
  for (int i = 0; i < 100; ++i) {
    PendingDequeue d(db);
    ASSERT_TRUE(d.ready_within(std::chrono::seconds(5))) << i;
    // Kept unfinished, so that all one hundred still count as running.
    held.push_back(*d.future.get());
  }
  PendingDequeue last(db);
  EXPECT_FALSE(last.ready_within(std::chrono::milliseconds(300)));
  // Leaves 99 running, which makes room for the message still waiting.
  ASSERT_TRUE(finish(held.front(), true).ok());
  ASSERT_TRUE(last.ready_within(std::chrono::seconds(2)));
  // A shutdown would answer too, but without a message.
  EXPECT_TRUE(last.future.get().has_value());
  ASSERT_TRUE(db.close().ok());
}

Result<DatabaseStats, StorageError> stats(const KvDatabase& db) {
  std::promise<Result<DatabaseStats, StorageError>> p;
  auto f = p.get_future();
  db.stats([&p](Result<DatabaseStats, StorageError> r) { p.set_value(std::move(r)); });
  return f.get();
}

TEST(KvDatabaseQueue, StatsCountAMessageHandedOutAsRunningAndEndWithClose) {
  TempDir dir;
  KvDatabase db = open_db(dir.file("stats.db"), false, 3);
  ASSERT_TRUE(write(db, set("k", "v")).ok());
  ASSERT_TRUE(write(db, enqueue("a")).ok());
  ASSERT_TRUE(write(db, enqueue("b")).ok());
  PendingDequeue d(db);
  ASSERT_TRUE(d.ready_within(std::chrono::seconds(5)));
  auto s = stats(db);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s->entries, 1);
  EXPECT_EQ(s->queue_due, 1);
  EXPECT_EQ(s->queue_running, 1);
  EXPECT_GT(s->file_bytes, 0);
  ASSERT_TRUE(db.close().ok());
  auto after = stats(db);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind(), StorageError::Kind::DatabaseClosed);
}

TEST(KvDatabaseQueue, AFailedStartUpMaintenanceEndsTheWorkerWithItsMessageOnStandardError) {
  TempDir dir;
  const std::string path = dir.file("future.db");
  testing::write_newer_schema_file(path);
  ::testing::internal::CaptureStderr();
  KvDatabase db = open_db(path);
  PendingDequeue waiting(db);
  auto r = read(db, kEverything);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "KV queue cleanup failed: no such table: queue_running\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Database is closed.");
  ASSERT_TRUE(waiting.ready_within(std::chrono::seconds(2)));
  EXPECT_FALSE(waiting.future.get().has_value());
  EXPECT_TRUE(db.close().ok());
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Many databases with work at once share the pool's threads: every
// database's writes are committed in the order each was sent, and one
// closed while the others are busy ends only its own calls.
TEST(KvDatabaseShared, ManyDatabasesWorkAtOnceAndOneClosedEndsOnlyItsCalls) {
  constexpr int kDatabases = 48;
  constexpr int kWrites = 60;
  TempDir dir;
  std::vector<KvDatabase> dbs;
  for (int d = 0; d < kDatabases; ++d) {
    KvDatabaseConfig config{2};
    config.readers_on_demand = true;
    auto db = KvDatabase::create(dir.file("db" + std::to_string(d)), open_flags(false),
                                 ChangeNotifier::create(), config);
    ASSERT_TRUE(db.ok()) << db.error().message();
    dbs.push_back(std::move(db).value());
  }
  constexpr int kClosed = 5;
  // The writes hold views of their values.
  std::vector<std::string> values;
  for (int i = 0; i < kWrites; ++i) values.push_back(std::to_string(i));
  std::atomic<int> failed_elsewhere{0};
  std::atomic<int> out_of_order{0};
  std::atomic<int> answered{0};
  std::vector<std::unique_ptr<std::atomic<int>>> last(kDatabases);
  for (auto& l : last) l = std::make_unique<std::atomic<int>>(-1);
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        for (int d = t; d < kDatabases; d += 4) {
          dbs[d].atomic_write(set("k", values[i]), [&, d, i](WriteAnswer a) {
            ++answered;
            if (!a.ok()) {
              if (d != kClosed || a.error().kind() != StorageError::Kind::DatabaseClosed) ++failed_elsewhere;
              return;
            }
            // Answers of one database come in the order of its writes.
            if (last[d]->exchange(i) >= i) ++out_of_order;
          });
          dbs[d].snapshot_read(kEverything, [&, d](auto r) {
            ++answered;
            if (!r.ok() && (d != kClosed || r.error().kind() != StorageError::Kind::DatabaseClosed)) {
              ++failed_elsewhere;
            }
          });
        }
        if (t == 1 && i == kWrites / 2) {
          ASSERT_TRUE(dbs[kClosed].close().ok());
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered < 2 * kDatabases * kWrites && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int d = 0; d < kDatabases; ++d) {
    if (d == kClosed) continue;
    auto r = read(dbs[d], kEverything);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->ranges[0].entries.size(), 1u);
    EXPECT_EQ(std::string(std::get<KvValue::Raw>(r->ranges[0].entries[0].value.v).data), std::to_string(kWrites - 1))
        << "database " << d;
    ASSERT_TRUE(dbs[d].close().ok());
  }
  EXPECT_EQ(answered, 2 * kDatabases * kWrites);
  EXPECT_EQ(failed_elsewhere, 0);
  EXPECT_EQ(out_of_order, 0);
}

}  // namespace
}  // namespace kv
