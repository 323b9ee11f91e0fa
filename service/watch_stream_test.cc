#include "service/watch_stream.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/kv_database.h"
#include "sqlite/storage_test_support.h"

namespace kv {
namespace {

using testing::commit;
using testing::exec;
using testing::raw;
using testing::set_m;
using testing::version_of;

// A primary worker driven by the test thread: the streams' reads wait in
// its inbox until serve() answers them from a real backend, so each test
// decides exactly when a read happens relative to the commits.
class ManualPrimary {
 public:
  explicit ManualPrimary(const std::string& path = ":memory:", bool in_memory = true)
      : notifier(ChangeNotifier::create()),
        backend(testing::open_backend(path, in_memory, true, notifier)) {}

  WatchStream watch(std::vector<std::string> keys) {
    return WatchStream(std::move(keys), notifier, inbox, closed);
  }

  // Answers every read waiting in the inbox; returns how many.
  int serve() {
    int n = 0;
    for (;;) {
      std::optional<WorkerRequest> request;
      const auto event = inbox->wait(WorkerInbox::Clock::now(), false, &request);
      if (event != WorkerInbox::Event::Request) return n;
      auto& read = std::get<ReadRequest>(*request);
      read.reply.send(backend->snapshot_read(read.ranges));
      ++n;
    }
  }

  Versionstamp set(std::string_view key, std::string_view value) {
    AtomicWrite w;
    w.mutations.push_back(set_m(key, raw(value)));
    return commit(*backend, w);
  }

  std::shared_ptr<ChangeNotifier> notifier;
  std::unique_ptr<SqliteBackend> backend;
  std::shared_ptr<WorkerInbox> inbox = std::make_shared<WorkerInbox>();
  std::shared_ptr<BroadcastSignal> closed = std::make_shared<BroadcastSignal>();
};

// "key=value@version" per key, "key=-" for no entry, joined by " | ";
// "END" for the end, "ERROR class: message" for an error.
std::string render(const WatchItem& item) {
  if (std::holds_alternative<WatchEnd>(item)) return "END";
  if (const auto* e = std::get_if<JsErrorBox>(&item)) return "ERROR " + e->class_name + ": " + e->message;
  std::string out;
  for (const WatchKeyState& k : std::get<WatchReport>(item)) {
    if (!out.empty()) out += " | ";
    const auto& changed = std::get<WatchKeyChanged>(k);  // every key is reported Changed
    if (!changed.entry) {
      out += "-";
      continue;
    }
    out += changed.entry->key + "=" + std::get<KvValue::Raw>(changed.entry->value.v).data + "@" +
           std::to_string(version_of(changed.entry->versionstamp));
  }
  return "[" + out + "]";
}

// Polls a stream and keeps what comes back. Single-threaded use: in these
// tests every item arrives on the test thread.
struct Poller {
  explicit Poller(WatchStream s = {}) : stream(std::move(s)) {}
  WatchStream stream;
  std::optional<std::string> item;  // rendered; none while the poll waits

  void poll() {
    item.reset();
    std::move(stream).next([this](WatchStream s, WatchItem i) {
      stream = std::move(s);
      item = render(i);
    });
  }
  std::string take() {
    std::string out = item.value_or("(waiting)");
    item.reset();
    return out;
  }
};

// `pattern` with each "@" followed by the commit version of the next of
// `versions`, as render() shows them.
std::string expect(std::string_view pattern, std::initializer_list<Versionstamp> versions) {
  std::string out;
  auto next = versions.begin();
  for (char c : pattern) {
    out += c;
    if (c == '@' && next != versions.end()) out += std::to_string(version_of(*next++));
  }
  return out;
}

TEST(WatchStream, FirstPollSubscribesThenReportsEveryKeyInOrder) {
  ManualPrimary p;
  const Versionstamp v1 = p.set("a", "1");
  Poller w{p.watch({"a", "missing", "a", ""})};
  EXPECT_EQ(p.notifier->subscribed_key_count(), 0u) << "nothing happens before the first poll";
  EXPECT_EQ(p.serve(), 0);

  w.poll();
  EXPECT_EQ(p.notifier->subscribed_key_count(), 3u);
  EXPECT_EQ(p.notifier->receiver_count("a"), 2u);
  EXPECT_EQ(w.take(), "(waiting)");
  EXPECT_EQ(p.serve(), 1);
  EXPECT_EQ(w.take(), expect("[a=1@ | - | a=1@ | -]", {v1, v1}));
}

TEST(WatchStream, WakesOnlyForAGreaterVersionstampOfAWatchedKey) {
  ManualPrimary p;
  const Versionstamp v1 = p.set("a", "1");
  Poller w{p.watch({"a", "b"})};
  w.poll();
  p.serve();
  EXPECT_EQ(w.take(), expect("[a=1@ | -]", {v1}));

  w.poll();
  EXPECT_EQ(p.serve(), 0) << "nothing changed: the stream waits";
  const Versionstamp v2 = p.set("other", "x");
  p.notifier->notify_key_changed("a", v1);  // not above the read
  EXPECT_EQ(p.serve(), 0);
  EXPECT_EQ(w.take(), "(waiting)");
  EXPECT_GT(v2, v1);

  const Versionstamp v3 = p.set("b", "2");
  EXPECT_EQ(p.serve(), 1);
  EXPECT_EQ(w.take(), expect("[a=1@ | b=2@]", {v1, v3}));
}

TEST(WatchStream, CommitsWhileAReadIsPendingOrBetweenPollsGiveOneFurtherRead) {
  ManualPrimary p;
  Poller w{p.watch({"a", "b"})};
  w.poll();
  p.serve();
  w.take();

  // Woken by the first commit; the read waits while more commits come. It
  // sees all of them, so no further read follows.
  w.poll();
  p.set("a", "1");
  const Versionstamp vb = p.set("b", "2");
  const Versionstamp va = p.set("a", "3");
  EXPECT_EQ(p.serve(), 1);
  EXPECT_EQ(w.take(), expect("[a=3@ | b=2@]", {va, vb}));
  w.poll();
  EXPECT_EQ(p.serve(), 0);

  const Versionstamp va4 = p.set("a", "4");  // wakes the poll that waits
  EXPECT_EQ(p.serve(), 1);
  EXPECT_EQ(w.take(), expect("[a=4@ | b=2@]", {va4, vb}));

  // Commits after a report, before the next poll: not lost, one read.
  Versionstamp vb4;
  for (int i = 0; i < 5; ++i) vb4 = p.set("b", std::to_string(i));
  w.poll();
  EXPECT_EQ(p.serve(), 1);
  EXPECT_EQ(w.take(), expect("[a=4@ | b=4@]", {va4, vb4}));
  w.poll();
  EXPECT_EQ(p.serve(), 0);
  p.closed->notify_all();  // a waiting stream owns itself until it ends
  EXPECT_EQ(w.take(), "END");
}

// A commit that lands after a read's snapshot but is notified before the
// stream waits again is above that read's versionstamp: the next wait ends
// at once.
TEST(WatchStream, ACommitNotifiedBetweenTheReadAndTheWaitIsNotLost) {
  ManualPrimary p;
  Poller w{p.watch({"a"})};
  w.poll();
  const Versionstamp v1 = p.set("a", "1");  // after the subscription, before the first read
  p.serve();
  EXPECT_EQ(w.take(), expect("[a=1@]", {v1}));
  w.poll();
  EXPECT_EQ(p.serve(), 0);

  const Versionstamp v2 = p.set("a", "2");  // wakes the stream: its read is queued
  std::optional<WorkerRequest> request;
  ASSERT_EQ(p.inbox->wait(WorkerInbox::Clock::now(), false, &request), WorkerInbox::Event::Request);
  auto& read = std::get<ReadRequest>(*request);
  auto answer = p.backend->snapshot_read(read.ranges);
  const Versionstamp v3 = p.set("a", "3");  // notified while the answer is on its way
  read.reply.send(std::move(answer));
  EXPECT_EQ(w.take(), expect("[a=2@]", {v2}));
  w.poll();
  EXPECT_EQ(p.serve(), 1);
  EXPECT_EQ(w.take(), expect("[a=3@]", {v3}));
  w.poll();
  EXPECT_EQ(p.serve(), 0);
  p.closed->notify_all();
  EXPECT_EQ(w.take(), "END");
}

TEST(WatchStream, EmptyKeyListYieldsOneEmptyReportThenTheEnd) {
  ManualPrimary p;
  Poller w{p.watch({})};
  w.poll();
  EXPECT_EQ(p.serve(), 1);
  EXPECT_EQ(w.take(), "[]");
  w.poll();
  EXPECT_EQ(w.take(), "END");
  w.poll();
  EXPECT_EQ(w.take(), "END");
}

TEST(WatchStream, TwoWatchesOfOneKeyShareItsCellAndEndIndependently) {
  ManualPrimary p;
  std::optional<Poller> a(std::in_place, p.watch({"k"}));
  Poller b{p.watch({"k"})};
  a->poll();
  b.poll();
  p.serve();
  a->take();
  b.take();
  EXPECT_EQ(p.notifier->receiver_count("k"), 2u);

  a->poll();
  b.poll();
  const Versionstamp v1 = p.set("k", "1");
  EXPECT_EQ(p.serve(), 2);
  EXPECT_EQ(a->take(), expect("[k=1@]", {v1}));
  EXPECT_EQ(b.take(), expect("[k=1@]", {v1}));

  a.reset();  // ends that watch
  EXPECT_EQ(p.notifier->receiver_count("k"), 1u);
  b.poll();
  const Versionstamp v2 = p.set("k", "2");
  EXPECT_EQ(p.serve(), 1);
  EXPECT_EQ(b.take(), expect("[k=2@]", {v2}));
  b.stream = WatchStream();
  EXPECT_EQ(p.notifier->subscribed_key_count(), 0u);
}

TEST(WatchStream, AFailedReadYieldsItsErrorOnceThenTheEnd) {
  ManualPrimary p;
  exec(p.backend->db(), "insert into kv (k, v, v_encoding, version) values (x'6b', x'', 9, 1)");
  Poller w{p.watch({"k"})};
  w.poll();
  p.serve();
  EXPECT_EQ(w.take(), "ERROR TypeError: The value encoding 9 is unknown.");
  w.poll();
  EXPECT_EQ(w.take(), "END");
  EXPECT_EQ(p.notifier->subscribed_key_count(), 0u);
}

TEST(WatchStream, TheCloseEndsWaitingStreamsAtOnceAndLaterPollsAndPendingReads) {
  ManualPrimary p;
  Poller waiting{p.watch({"a", "b"})};
  Poller between{p.watch({"a"})};
  Poller reading{p.watch({"c"})};
  Poller fresh{p.watch({"d"})};
  for (Poller* w : {&waiting, &between, &reading}) w->poll();
  p.serve();
  for (Poller* w : {&waiting, &between, &reading}) w->take();
  waiting.poll();
  reading.poll();
  p.set("c", "1");  // `reading` now has a read in the inbox

  p.closed->notify_all();
  EXPECT_EQ(waiting.take(), "END") << "a waiting stream ends without a read";
  EXPECT_EQ(reading.take(), "(waiting)");
  p.inbox->close();  // the worker stops: its waiting requests are dropped
  EXPECT_EQ(reading.take(), "END");
  between.poll();
  EXPECT_EQ(between.take(), "END");
  fresh.poll();
  EXPECT_EQ(fresh.take(), "END");
  EXPECT_EQ(p.notifier->subscribed_key_count(), 0u);
  EXPECT_EQ(p.closed->waiter_count(), 0u);
}

// Another connection writes the file; the notice names no keys, so the
// stream reads again and reports only what differs from its last report.
TEST(WatchStream, OtherConnectionsCommitsReachTheStreamThroughTheNotice) {
  testing::TempDir dir;
  const std::string file = dir.file("external.db");
  ManualPrimary p(file, false);
  testing::RawDb other(file);
  auto external_set = [&](const std::string& hex_key, const std::string& hex_value) {
    exec(other.db, "begin immediate; update data_version set version = version + 1 where k = 0; "
                   "insert or replace into kv (k, v, v_encoding, version, expiration_ms) values (x'" +
                       hex_key + "', x'" + hex_value + "', 3, (select version from data_version), -1); commit");
  };

  Poller w{p.watch({"a", "b"})};
  w.poll();
  p.serve();
  EXPECT_EQ(w.take(), "[- | -]");

  w.poll();
  external_set("61", "31");  // a = "1"
  EXPECT_EQ(p.serve(), 0) << "no local notification";
  p.notifier->notify_external_commit();
  EXPECT_EQ(p.serve(), 1);
  EXPECT_EQ(w.take(), "[a=1@1 | -]");

  w.poll();
  p.notifier->notify_external_commit();  // spurious: nothing differs
  EXPECT_EQ(p.serve(), 1);
  EXPECT_EQ(w.take(), "(waiting)");
  external_set("63", "31");  // an unwatched key
  p.notifier->notify_external_commit();
  EXPECT_EQ(p.serve(), 1);
  EXPECT_EQ(w.take(), "(waiting)");
  const Versionstamp vb = p.set("b", "2");  // local commits still report as before
  EXPECT_EQ(p.serve(), 1);
  EXPECT_EQ(w.take(), expect("[a=1@ | b=2@]", {Versionstamp::from_version(1), vb}));

  // A notice between polls is kept for the next one.
  external_set("62", "33");
  p.notifier->notify_external_commit();
  EXPECT_EQ(p.notifier->external_commits().waiter_count(), 0u);
  w.poll();
  EXPECT_EQ(p.serve(), 1);
  EXPECT_EQ(w.take(), expect("[a=1@ | b=3@]", {Versionstamp::from_version(1), Versionstamp::from_version(version_of(vb) + 1)}));
  EXPECT_TRUE(p.notifier->has_subscriptions());
  w.stream = WatchStream();
  EXPECT_FALSE(p.notifier->has_subscriptions());
}

TEST(WatchStream, TenThousandWaitingStreamsWakeOnOneCommitAndReadOnceEach) {
  ManualPrimary p;
  constexpr int kStreams = 10000;
  std::vector<Poller> watches(kStreams);
  for (auto& w : watches) {
    w.stream = p.watch({"k"});
    w.poll();
  }
  EXPECT_EQ(p.serve(), kStreams);
  for (auto& w : watches) w.take();
  for (auto& w : watches) w.poll();
  EXPECT_EQ(p.serve(), 0);
  EXPECT_EQ(p.closed->waiter_count(), size_t{kStreams});

  const Versionstamp v = p.set("k", "v");
  EXPECT_EQ(p.serve(), kStreams);
  for (auto& w : watches) ASSERT_EQ(w.take(), expect("[k=v@]", {v}));
  EXPECT_EQ(p.closed->waiter_count(), 0u) << "a woken stream leaves no callback behind";
  EXPECT_EQ(p.notifier->external_commits().waiter_count(), 0u);
}

TEST(WatchStream, StartAndEndCyclesLeaveNoCellsAndNoMemory) {
  ManualPrimary p;
  // Each cycle subscribes, reads, waits, is woken, reads again and ends.
  auto cycle = [&](int i) {
    std::string key = "k";
    key += static_cast<char>('0' + i % 7);
    Poller w{p.watch({std::move(key), "shared"})};
    w.poll();
    p.serve();
    w.take();
    w.poll();
    p.set("shared", "x");
    p.serve();
    w.take();
  };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kCycles = 10000;  // the sanitizers make each cycle slow
#else
  constexpr int kCycles = 100000;
#endif
  for (int i = 0; i < 1000; ++i) cycle(i);  // warm-up: caches, statement cache
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < kCycles; ++i) cycle(i);
  const size_t after = mallinfo2().uordblks;
  EXPECT_EQ(p.notifier->subscribed_key_count(), 0u);
  EXPECT_EQ(p.closed->waiter_count(), 0u);
  EXPECT_EQ(p.notifier->external_commits().waiter_count(), 0u);
  EXPECT_LT(after, before + 64 * 1024) << "heap grew from " << before << " to " << after;
}

// ---- through a real service and its worker thread ----

struct Sync {
  explicit Sync(WatchStream s) : stream(std::move(s)) {}
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> item;  // guarded by mu
  WatchStream stream;

  void poll() {
    {
      std::lock_guard lock(mu);
      item.reset();
    }
    std::move(stream).next([this](WatchStream s, WatchItem i) {
      std::lock_guard l(mu);
      stream = std::move(s);
      item = render(i);
      cv.notify_all();
    });
  }
  std::string wait() {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return item.has_value(); })) return "(timeout)";
    return *item;
  }
};

AtomicWrite set_write(std::string_view key, std::string_view value) {
  AtomicWrite w;
  w.mutations.push_back(set_m(key, raw(value)));
  return w;
}

Versionstamp write(const KvDatabase& db, std::string_view key, std::string_view value) {
  std::promise<Versionstamp> done;
  db.atomic_write(set_write(key, value), [&](WriteAnswer a) {
    done.set_value(a.ok() && a.value() ? a.value()->versionstamp : Versionstamp{});
  });
  return done.get_future().get();
}

TEST(WatchStreamService, AWriteThroughAnotherServiceOfTheFileWakesTheWatchAndCloseEndsIt) {
  testing::TempDir dir;
  const std::string file = dir.file("two.db");
  auto notifier = ChangeNotifier::create();
  auto writer = std::move(KvDatabase::create(file, open_flags(false), notifier, {1})).value();
  auto reader = std::move(KvDatabase::create("file:" + file + "?mode=ro", open_flags(false), notifier, {1})).value();

  Sync w(reader.watch({"k"}));
  w.poll();
  EXPECT_EQ(w.wait(), "[-]");
  w.poll();
  const Versionstamp v = write(writer, "k", "v");
  EXPECT_EQ(w.wait(), expect("[k=v@]", {v}));

  w.poll();  // waits: nothing changed
  ASSERT_TRUE(reader.close().ok());
  EXPECT_EQ(w.wait(), "END");
  EXPECT_EQ(notifier->subscribed_key_count(), 0u);
  ASSERT_TRUE(writer.close().ok());
}

// Streams re-polled from the threads that deliver their items while
// another thread commits (run under ThreadSanitizer in CI): every stream
// sees the last value, and its reports never go back in time.
TEST(WatchStreamService, StreamsFollowConcurrentCommits) {
  auto db = std::move(KvDatabase::create(":memory:", open_flags(true), ChangeNotifier::create(), {1})).value();
  constexpr int kStreams = 8;
  constexpr int kWrites = 500;
  struct Follower {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t last = 0;
    bool backwards = false;
    bool done = false;
  };
  std::vector<Follower> followers(kStreams);
  std::function<void(Follower&, WatchStream)> follow = [&](Follower& f, WatchStream s) {
    std::move(s).next([&](WatchStream back, WatchItem item) {
      auto* report = std::get_if<WatchReport>(&item);
      if (!report) return;
      uint64_t v = 0;
      std::string value;
      if (auto& e = std::get<WatchKeyChanged>((*report)[0]).entry) {
        v = version_of(e->versionstamp);
        value = std::get<KvValue::Raw>(e->value.v).data;
      }
      {
        std::lock_guard lock(f.mu);
        if (v < f.last) f.backwards = true;
        f.last = v;
        if (value == std::to_string(kWrites - 1)) {
          f.done = true;
          f.cv.notify_all();
          return;
        }
      }
      follow(f, std::move(back));
    });
  };
  for (auto& f : followers) follow(f, db.watch({"k", "other"}));
  std::thread writer([&] {
    for (int i = 0; i < kWrites; ++i) write(db, "k", std::to_string(i));
  });
  writer.join();
  for (auto& f : followers) {
    std::unique_lock lock(f.mu);
    EXPECT_TRUE(f.cv.wait_for(lock, std::chrono::seconds(10), [&] { return f.done; })) << "stopped at " << f.last;
    EXPECT_FALSE(f.backwards);
  }
  ASSERT_TRUE(db.close().ok());
}

}  // namespace
}  // namespace kv
