// Grouped queue work: the group helpers on a real backend, and the primary
// worker handing out and finishing several messages per transaction.

#include "service/queue_group.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "service/kv_database.h"
#include "service/service_test_support.h"
#include "sqlite/queue.h"
#include "sqlite/storage_test_support.h"

namespace kv {
namespace {

using namespace kv::testing;

// Counts the queue's wake-ups: `waiters` registrations on the signal, each
// used up by one notification.
class WakeCounter {
 public:
  WakeCounter(NotifyOneSignal& signal, int waiters) : signal_(signal) {
    // Drop a notification stored earlier (an enqueue's, with nobody waiting).
    if (auto drain = signal_.wait([] {}); drain != 0) signal_.cancel(drain);
    for (int i = 0; i < waiters; ++i) ids_.push_back(signal_.wait([this] { ++count_; }));
  }
  ~WakeCounter() {
    for (auto id : ids_) signal_.cancel(id);
  }
  int count() const { return count_; }

 private:
  NotifyOneSignal& signal_;
  std::vector<NotifyOneSignal::WaitId> ids_;
  int count_ = 0;
};

// A running row written directly, leased far into the future.
void insert_running(sqlite3* db, const std::string& id, const std::string& schedule,
                    const std::string& keys) {
  exec(db, "insert into queue_running values (9000000000000, '" + id + "', cast('p-" + id +
               "' as blob), '" + schedule + "', '" + keys + "')");
}

// Every running message and its finish: success deletes it, a failure with
// a schedule left puts it back, a failure with none gives it up under its
// fallback key, a malformed schedule fails that finish alone, and finishes
// of messages that are not running change nothing.
void insert_finish_fixture(sqlite3* db) {
  insert_running(db, "done", "[]", "");
  insert_running(db, "retry", "[1000,5000]", "[[114]]");
  insert_running(db, "spent", "null", "[[107]]");
  insert_running(db, "bad", "[1,", "[]");
}
const QueueFinish kFinishes[] = {
    {"done", true}, {"retry", false}, {"gone", true}, {"spent", false}, {"bad", false}, {"gone", false},
};
constexpr int64_t kNow = 100000;

// Everything a finish can change, in one string (the data version only as
// whether it rose: its increment is random).
std::string finish_state(sqlite3* db, int64_t version_before) {
  return dump(db, "select ts, id, data, backoff_schedule, keys_if_undelivered from queue") + "/" +
         dump(db, "select id from queue_running order by id") + "/" +
         dump(db, "select k, v, v_encoding, expiration_ms from kv") + "/" +
         dump(db, "select version > " + std::to_string(version_before) + " from data_version");
}

std::string entry_text(const FinishEntry& e) { return e.ok() ? "ok" : e.error().message(); }

int64_t data_version(sqlite3* db) { return std::stoll(dump(db, "select version from data_version")); }

TEST(FinishGroup, MixedFinishesCommitOnceAndEachGetsItsOutcomeAlone) {
  TempDir dir;
  // The same finishes, grouped on one file and one at a time on another.
  auto grouped = open_backend(dir.file("grouped.db"));
  auto alone = open_backend(dir.file("alone.db"));
  insert_finish_fixture(grouped->db());
  insert_finish_fixture(alone->db());
  const int64_t grouped_before = data_version(grouped->db());
  const int64_t alone_before = data_version(alone->db());
  // Held by the grouped backend (found by their key); the other looks them up by id.
  for (const char* id : {"done", "retry", "spent", "bad"}) grouped->running_leases().emplace(id, 9000000000000);

  FailingCommits commits;
  sqlite3_commit_hook(grouped->db(), &FailingCommits::hook, &commits);
  WakeCounter wakes(grouped->notifier()->dequeue_signal(), 8);
  const auto entries = finish_group(*grouped, kFinishes, kNow);
  sqlite3_commit_hook(grouped->db(), nullptr, nullptr);
  EXPECT_EQ(commits.commits, 1);
  EXPECT_EQ(wakes.count(), 1);  // the message put back, after the commit
  EXPECT_TRUE(grouped->running_leases().empty());

  std::vector<std::string> alone_texts;
  for (const QueueFinish& f : kFinishes) {
    alone_texts.push_back(entry_text(alone->queue_finish(f.id, f.success, kNow)));
  }
  ASSERT_EQ(entries.size(), std::size(kFinishes));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entry_text(entries[i]), alone_texts[i]) << kFinishes[i].id;
  }
  EXPECT_EQ(alone_texts[4],
            "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
            "parsing value - unexpected end of input; expected '[', '{', or a literal");
  const std::string expected =
      "101000|retry|x'702d7265747279'|[5000]|[[114]]/bad/x'6b'|x'702d7370656e74'|1|-1/1";
  EXPECT_EQ(finish_state(grouped->db(), grouped_before), expected);
  EXPECT_EQ(finish_state(alone->db(), alone_before), expected);
}

TEST(FinishGroup, AFailedGroupCommitFallsBackToOneCommitPerFinish) {
  TempDir dir;
  auto b = open_backend(dir.file("g.db"));
  insert_finish_fixture(b->db());
  const int64_t before = data_version(b->db());
  FailingCommits failing{.fails = 1};
  sqlite3_commit_hook(b->db(), &FailingCommits::hook, &failing);
  WakeCounter wakes(b->notifier()->dequeue_signal(), 8);
  const auto entries = finish_group(*b, kFinishes, kNow);
  sqlite3_commit_hook(b->db(), nullptr, nullptr);
  // The failed group, then one transaction per finish (the malformed one
  // rolls back rather than commits).
  EXPECT_EQ(failing.commits, 1 + 5);
  EXPECT_EQ(wakes.count(), 1);  // the failed group woke nobody
  ASSERT_EQ(entries.size(), std::size(kFinishes));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].ok(), i != 4) << kFinishes[i].id << ": " << entry_text(entries[i]);
  }
  EXPECT_EQ(finish_state(b->db(), before),
            "101000|retry|x'702d7265747279'|[5000]|[[114]]/bad/x'6b'|x'702d7370656e74'|1|-1/1");
}

TEST(FinishGroup, WhenEveryCommitFailsEachFinishGetsTheErrorItWouldHaveHadAlone) {
  TempDir dir;
  auto b = open_backend(dir.file("g.db"));
  insert_finish_fixture(b->db());
  FailingCommits failing{.fails = 1000};
  sqlite3_commit_hook(b->db(), &FailingCommits::hook, &failing);
  const auto entries = finish_group(*b, std::span(kFinishes).first(2), kNow);
  const auto alone = b->queue_finish("done", true, kNow);
  sqlite3_commit_hook(b->db(), nullptr, nullptr);
  ASSERT_FALSE(alone.ok());
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& entry : entries) EXPECT_EQ(entry_text(entry), alone.error().message());
  EXPECT_EQ(dump(b->db(), "select id from queue_running order by id"), "bad\ndone\nretry\nspent");
}

// A backend holding five due messages and one for later, enqueued out of
// due order.
std::unique_ptr<SqliteBackend> open_with_messages(const std::string& path) {
  auto b = open_backend(path);
  static const char* const payloads[] = {"m3", "m1", "m5", "m2", "m4", "later"};
  static const int64_t due[] = {300, 100, 500, 200, 400, 5000};
  for (int i = 0; i < 6; ++i) {
    AtomicWrite w;
    w.enqueues.push_back(Enqueue{payloads[i], UtcTimestamp{due[i]}, {}, std::nullopt});
    commit(*b, w);
  }
  return b;
}

std::string payloads(const HandOutGroup& g) {
  std::string out;
  for (const auto& m : g.messages) out += m.payload + " ";
  return out;
}

TEST(HandOutGroup, TakesSeveralDueMessagesInOneCommitEarliestFirstWithinTheRunningLimit) {
  TempDir dir;
  auto b = open_with_messages(dir.file("q.db"));
  for (size_t i = 0; i + 3 < MAX_RUNNING_MESSAGES; ++i) b->running_leases().emplace("held" + std::to_string(i), 0);
  FailingCommits commits;
  sqlite3_commit_hook(b->db(), &FailingCommits::hook, &commits);
  HandOutGroup first = dequeue_group(*b, 1000, 5);  // room for 3 only
  EXPECT_EQ(commits.commits, 1);
  ASSERT_FALSE(first.error);
  EXPECT_EQ(payloads(first), "m1 m2 m3 ");
  EXPECT_EQ(first.next_ready_ms, 400);
  EXPECT_EQ(dump(b->db(), "select deadline, data from queue_running order by data"),
            "6000|x'6d31'\n6000|x'6d32'\n6000|x'6d33'");

  b->running_leases().clear();
  HandOutGroup second = dequeue_group(*b, 1000, 10);  // more consumers than due messages
  sqlite3_commit_hook(b->db(), nullptr, nullptr);
  EXPECT_EQ(commits.commits, 2);
  EXPECT_EQ(payloads(second), "m4 m5 ");
  EXPECT_EQ(second.next_ready_ms, 5000);
}

TEST(HandOutGroup, AFailedGroupFallsBackToOneTransactionPerMessage) {
  struct Case {
    int fails;
    std::string taken;
    int commits;
    bool error;
    std::string left;  // ts of the messages still in `queue`
  };
  const Case cases[] = {
      // The group fails; three hand-outs alone.
      {1, "m1 m2 m3 ", 4, false, "400\n500\n5000"},
      // The first hand-out alone fails too: it ends there, nothing taken.
      {2, "", 2, true, "100\n200\n300\n400\n500\n5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fails);
    TempDir dir;
    auto b = open_with_messages(dir.file("q.db"));
    FailingCommits failing{.fails = c.fails};
    sqlite3_commit_hook(b->db(), &FailingCommits::hook, &failing);
    HandOutGroup g = dequeue_group(*b, 1000, 3);
    sqlite3_commit_hook(b->db(), nullptr, nullptr);
    EXPECT_EQ(payloads(g), c.taken);
    EXPECT_EQ(failing.commits, c.commits);
    EXPECT_EQ(g.error.has_value(), c.error);
    EXPECT_EQ(dump(b->db(), "select ts from queue order by ts"), c.left);
  }
}

// ---- the primary worker ----

TEST(QueueGroupService, DueMessagesGoOutTogetherToWaitingConsumersInArrivalOrder) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  KvDatabase db = open_service(path);
  static const char* const payloads[] = {"m0", "m1", "m2", "m3"};
  {
    AtomicWrite w;
    for (int i = 0; i < 4; ++i) w.enqueues.push_back(Enqueue{payloads[i], UtcTimestamp{1000 + i}, {}, std::nullopt});
    std::promise<WriteAnswer> written;
    db.atomic_write(std::move(w), [&](WriteAnswer a) { written.set_value(std::move(a)); });
    ASSERT_TRUE(written.get_future().get().ok());
  }
  // The consumers queue up behind a busy worker, so they all wait when the
  // messages are looked at.
  Blocker blocker;
  blocker.start(db);
  RawDb observer(path);
  EventLog events;
  std::vector<std::promise<std::optional<QueueMessageHandle>>> got(4);
  for (int i = 0; i < 4; ++i) {
    db.dequeue_next_message([i, &events, &observer, &got](std::optional<QueueMessageHandle> m) {
      // What another connection sees when the consumer is answered: every
      // message of the group is already leased.
      events.add(std::to_string(i) + ":" + dump(observer.db, "select count(*) from queue_running"));
      got[size_t(i)].set_value(std::move(m));
    });
  }
  blocker.release.set_value();
  blocker.served.get_future().wait();
  for (int i = 0; i < 4; ++i) {
    auto m = got[size_t(i)].get_future().get();
    ASSERT_TRUE(m) << i;
    EXPECT_EQ(m->take_payload().value(), payloads[i]) << "consumer " << i;
  }
  std::lock_guard lock(events.mu);
  EXPECT_EQ(events.events, (std::vector<std::string>{"0:4", "1:4", "2:4", "3:4"}));
  ASSERT_TRUE(db.close().ok());
}

TEST(QueueGroupService, FinishesWaitingTogetherCommitAsOneAndAreAnsweredAfterIt) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  KvDatabase db = open_service(path);
  struct Message {
    const char* payload;
    std::vector<uint32_t> schedule;
    bool success;
  };
  const std::vector<Message> messages = {
      {"ok0", {}, true}, {"retry", {60000}, false}, {"spent", {}, false}, {"ok1", {}, true}};
  {
    AtomicWrite w;
    for (size_t i = 0; i < messages.size(); ++i) {
      w.enqueues.push_back(
          Enqueue{messages[i].payload, UtcTimestamp{int64_t(i)}, {"fallback"}, messages[i].schedule});
    }
    std::promise<WriteAnswer> written;
    db.atomic_write(std::move(w), [&](WriteAnswer a) { written.set_value(std::move(a)); });
    ASSERT_TRUE(written.get_future().get().ok());
  }
  std::vector<QueueMessageHandle> handles;
  for (size_t i = 0; i < messages.size(); ++i) {
    std::promise<std::optional<QueueMessageHandle>> got;
    db.dequeue_next_message([&](std::optional<QueueMessageHandle> m) { got.set_value(std::move(m)); });
    auto m = got.get_future().get();
    ASSERT_TRUE(m);
    handles.push_back(std::move(*m));
  }
  for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(handles[i].take_payload().value(), messages[i].payload);

  Blocker blocker;
  blocker.start(db);
  RawDb observer(path);
  EventLog events;
  std::vector<std::promise<FinishEntry>> answers(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    handles[i].finish(messages[i].success, [i, &events, &observer, &answers](FinishEntry e) {
      // What another connection sees at each answer: the whole group.
      events.add(dump(observer.db, "select count(*) from queue_running") + "|" +
                 dump(observer.db, "select data from queue") + "|" +
                 dump(observer.db, "select v from kv where k = cast('fallback' as blob)"));
      answers[i].set_value(std::move(e));
    });
  }
  blocker.release.set_value();
  blocker.served.get_future().wait();
  for (auto& a : answers) EXPECT_TRUE(a.get_future().get().ok());
  std::lock_guard lock(events.mu);
  const std::string whole = "0|x'7265747279'|x'7370656e74'";
  EXPECT_EQ(events.events, std::vector<std::string>(messages.size(), whole));
  ASSERT_TRUE(db.close().ok());
}

}  // namespace
}  // namespace kv
