/*
 * Exercises the queue and expiry operations against a real database, most of it in a temporary
 * file. A test puts rows in place, through an atomic write or as raw SQL, runs an operation with a
 * hand-picked `now_ms`, and compares the tables, read back as text, with literal rows. Time is an
 * argument, so nothing sleeps and deadlines can be hit to the millisecond. Two records of a
 * running message matter throughout: its row in `queue_running` and the backend's own entry in
 * `running_leases()`. A row inserted by raw SQL has no such entry unless the test adds one.
 * Wake-ups are counted through a probe armed just before the operation under test.
 */
#include "sqlite/queue.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sqlite/storage_test_support.h"

namespace kv {
namespace {

using testing::commit;
using testing::dump;
using testing::exec;
using testing::open_backend;
using testing::TempDir;

// Records the queue's wake-up notifications: each arms one waiter, whose
// callback (run on the notifying thread, at the moment of notification)
// counts and may look at the database from elsewhere.
class SignalProbe {
 public:
  // A probe can count no further than its waiters. A test that wants to catch surplus wake-ups
  // therefore arms more than it expects, such as 3 for 2 or 260 for 250.
  SignalProbe(NotifyOneSignal& signal, int waiters, std::function<void()> on_notify = {})
      : signal_(signal), on_notify_(std::move(on_notify)) {
    // Drop a notification stored earlier (an enqueue's, with nobody waiting).
    if (auto drain = signal_.wait([] {}); drain != 0) signal_.cancel(drain);
    for (int i = 0; i < waiters; ++i) {
      // The callback holds `this`, so the probe must stay where it was built until its destructor
      // has cancelled the waiters.
      ids_.push_back(signal_.wait([this] {
        ++count_;
        if (on_notify_) on_notify_();
      }));
    }
  }
  ~SignalProbe() {
    // Cancels every id, including those whose callback has already run; a waiter left armed would
    // call into a destroyed probe.
    for (auto id : ids_) signal_.cancel(id);
  }
  int count() const { return count_; }

 private:
  NotifyOneSignal& signal_;
  std::function<void()> on_notify_;
  std::vector<NotifyOneSignal::WaitId> ids_;
  int count_ = 0;
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test keeps its own handle on the notifier, so it can watch the signal and the keys, and
    // can give the same notifier to a second backend.
    notifier_ = ChangeNotifier::create();
    backend_ = open_backend(dir_.file("queue.db"), false, true, notifier_);
    ASSERT_TRUE(backend_);
  }

  // Columns come back joined by "|", rows by a newline, and blobs as x'..' literals, which is the
  // form the expected strings take.
  std::string q(const std::string& sql) { return dump(backend_->db(), sql); }
  void sql(const std::string& text) { exec(backend_->db(), text); }
  int64_t data_version() { return std::stoll(q("select version from data_version")); }
  NotifyOneSignal& signal() { return notifier_->dequeue_signal(); }

  // Enqueues through an atomic write, as a caller would; returns the id.
  std::string enqueue(std::string_view payload, int64_t deadline_ms,
                      std::optional<std::vector<uint32_t>> schedule = std::nullopt,
                      std::vector<std::string_view> keys = {}) {
    // The payload and the keys are only views, so the caller's bytes must stay alive until the
    // commit below has run.
    AtomicWrite w;
    w.enqueues.push_back(Enqueue{payload, UtcTimestamp{deadline_ms}, std::move(keys),
                                 std::move(schedule)});
    commit(*backend_, w);
    // The id is found again by payload, so the payloads queued at one time must differ, and none
    // may contain a single quote, because the text is pasted into the SQL.
    return q("select id from queue where data = cast('" + std::string(payload) + "' as blob)");
  }
  // A running row written directly (as another program may have written it).
  void insert_running(int64_t deadline, const std::string& id, const std::string& schedule,
                      const std::string& keys, const std::string& data = "payload") {
    // Values go in by column position: deadline, id, data, schedule, keys. The two JSON columns
    // are taken as given, which lets a test store malformed text.
    sql("insert into queue_running values (" + std::to_string(deadline) + ", '" + id +
        "', cast('" + data + "' as blob), '" + schedule + "', '" + keys + "')");
  }
  DequeuedMessage dequeue_one(int64_t now_ms) {
    auto r = dequeue_single(*backend_, now_ms);
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok() || !r->message) {
      // The fatal ASSERT macros need a function returning void, so this records a failure and
      // returns an empty message; the test carries on with that.
      ADD_FAILURE() << "nothing dequeued";
      return {};
    }
    return *r->message;
  }

  // Members are destroyed in reverse order: the backend goes first, then this handle on the
  // notifier, and the directory holding the database file last.
  TempDir dir_;
  std::shared_ptr<ChangeNotifier> notifier_;
  std::unique_ptr<SqliteBackend> backend_;
};

TEST_F(QueueTest, DequeueTakesTheEarliestDueMessageAndLeasesIt) {
  // Queued out of order on purpose: the later message is written first, so insertion order cannot
  // pass for the order by ts. At 2000 the instants 500 and 1000 are due and 5000 is not.
  const std::string late = enqueue("late", 1000, std::vector<uint32_t>{7}, {"k"});
  const std::string early = enqueue("early", 500);
  enqueue("future", 5000);
  // Read before the dequeue, because the row then leaves `queue`; it is compared with the copy in
  // `queue_running`.
  const std::string queued_row =
      q("select data, backoff_schedule, keys_if_undelivered from queue where id = '" + early + "'");

  auto first = dequeue_single(*backend_, 2000);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first->message);
  EXPECT_EQ(first->message->id, early);
  EXPECT_EQ(first->message->payload, "early");
  // 1000 is already past at 2000, so this value can lie behind `now_ms`: it means another message
  // can be taken at once.
  EXPECT_EQ(first->next_ready_ms, 1000);  // read after the take
  // Leased for 5 s, every other column copied unchanged.
  EXPECT_EQ(q("select deadline, id from queue_running"), "7000|" + early);
  EXPECT_EQ(q("select data, backoff_schedule, keys_if_undelivered from queue_running"),
            queued_row);
  // Held here from the take, until finished.
  EXPECT_EQ(backend_->running_count(), 1u);
  EXPECT_EQ(backend_->earliest_running_deadline(), 7000);

  auto second = dequeue_single(*backend_, 2000);
  ASSERT_TRUE(second.ok() && second->message);
  EXPECT_EQ(second->message->id, late);
  EXPECT_EQ(second->next_ready_ms, 5000);
  // Fallback keys are stored as arrays of byte values, so "k" appears as [107].
  EXPECT_EQ(q("select backoff_schedule, keys_if_undelivered from queue_running where id = '" +
              late + "'"),
            "[7]|[[107]]");

  auto none = dequeue_single(*backend_, 2000);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->message);
  EXPECT_EQ(none->next_ready_ms, 5000);
  EXPECT_EQ(backend_->queue_next_ready(0).value(), 5000);
  // Finishing one message leaves the other held, and the renewal at 4000 moves that one's deadline
  // from 7000 to 4000 + 5000 = 9000.
  ASSERT_TRUE(backend_->queue_finish(early, true, 3000).ok());
  EXPECT_EQ(backend_->running_count(), 1u);
  ASSERT_TRUE(backend_->queue_running_keepalive(4000).ok());
  EXPECT_EQ(backend_->earliest_running_deadline(), 9000);

  sql("delete from queue");
  // The held lease ends at exactly 9000, yet the dequeue hands out nothing: a lapsed lease does
  // not come back through a dequeue but through queue_cleanup.
  auto empty = dequeue_single(*backend_, 9000);
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->message);
  EXPECT_FALSE(empty->next_ready_ms);
  EXPECT_FALSE(backend_->queue_next_ready(0).value());
}

TEST_F(QueueTest, TheNextLeaseDeadlineIsTheEarliestOfAnyHolderUntilTakenBack) {
  EXPECT_FALSE(backend_->queue_next_lease_deadline(0).value());
  enqueue("mine", 500);
  ASSERT_TRUE(dequeue_single(*backend_, 2000)->message);  // leased until 7000
  // A message another process took and then left behind.
  sql("insert into queue_running values (6500, 'theirs', x'00', '[]', '[]')");
  // 6500 belongs to a row this backend does not hold, so the answer has to come from the table and
  // not from `running_leases()`.
  EXPECT_EQ(backend_->queue_next_lease_deadline(0).value(), 6500);
  // A deadline equal to now counts as lapsed, so 6500 is taken back while 7000 stays. With an
  // empty schedule and no fallback keys, that message is simply gone.
  ASSERT_TRUE(backend_->queue_cleanup(6500).ok());
  EXPECT_EQ(backend_->queue_next_lease_deadline(0).value(), 7000);
}

TEST_F(QueueTest, NoHandOutWhileOneHundredMessagesRun) {
  // Makes 101 due messages, m1 to m101, with ts 1 to 101: one more than may run at once, and in a
  // known order of hand-out.
  sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < 101) "
      "insert into queue select i, 'm' || i, x'00', '[]', '[]' from n");
  for (size_t i = 0; i < MAX_RUNNING_MESSAGES; ++i) {
    dequeue_one(1000);
  }
  auto held = dequeue_single(*backend_, 1000);
  ASSERT_TRUE(held.ok());
  EXPECT_FALSE(held->message);
  // A full house still reports the waiting message's ts, so a past instant here does not promise
  // that the next dequeue will succeed.
  EXPECT_EQ(held->next_ready_ms, 101);  // due, but not taken
  EXPECT_EQ(q("select id from queue"), "m101");

  // One finish frees one place, which is enough for m101 to be handed out.
  ASSERT_TRUE(backend_->queue_finish("m1", true, 1000).ok());
  EXPECT_EQ(backend_->running_leases().size(), MAX_RUNNING_MESSAGES - 1);
  EXPECT_EQ(dequeue_one(1000).id, "m101");
}

TEST_F(QueueTest, FinishWithSuccessDeletesTheRunningRow) {
  const std::string id = enqueue("p", 0);
  dequeue_one(10);
  // Armed after the enqueue and the dequeue, so that only what the finishes do is counted.
  SignalProbe probe(signal(), 1);

  ASSERT_TRUE(backend_->queue_finish(id, true, 20).ok());
  EXPECT_EQ(q("select count(*) from queue_running") + q("select count(*) from queue"), "00");
  EXPECT_TRUE(backend_->running_leases().empty());
  // Finishing again (the row is gone, as after a cleanup) is no error.
  ASSERT_TRUE(backend_->queue_finish(id, true, 30).ok());
  EXPECT_EQ(probe.count(), 0);
}

TEST_F(QueueTest, FailureRequeuesAfterTheNextDelayWithTheRestOfTheSchedule) {
  // No schedule is given, so the stored default applies. The steps below show it to be 100, 1000,
  // 5000, 30000 and 60000 ms.
  const std::string id = enqueue("p", 0, std::nullopt, {"a", "b"});
  struct Step {
    int64_t now;
    std::string queued;  // ts|schedule|keys after the failure
  };
  // Each ts is the failure's `now` plus the first delay left: 10 + 100 = 110, 200 + 1000 = 1200,
  // 2000 + 5000 = 7000. Each following `now` is at or past that ts, so the message is due again.
  const Step steps[] = {
      {10, "110|[1000,5000,30000,60000]|[[97],[98]]"},
      {200, "1200|[5000,30000,60000]|[[97],[98]]"},
      {2000, "7000|[30000,60000]|[[97],[98]]"},
      {8000, "38000|[60000]|[[97],[98]]"},
      {40000, "100000|[]|[[97],[98]]"},
  };
  for (const Step& step : steps) {
    const DequeuedMessage m = dequeue_one(step.now);
    EXPECT_EQ(m.id, id);
    EXPECT_EQ(m.lease_deadline_ms, step.now + QUEUE_LEASE_MS);
    SignalProbe probe(signal(), 1);
    ASSERT_TRUE(backend_->queue_finish(id, false, step.now).ok());
    EXPECT_EQ(probe.count(), 1);
    EXPECT_EQ(q("select ts, backoff_schedule, keys_if_undelivered from queue where id = '" + id +
                "' and data = cast('p' as blob)"),
              step.queued);
    EXPECT_EQ(q("select count(*) from queue_running"), "0");
    EXPECT_TRUE(backend_->running_leases().empty());
  }
  // The sixth failure finds the schedule used up: the message is given up.
  EXPECT_EQ(dequeue_one(100000).id, id);
  SignalProbe probe(signal(), 1);
  ASSERT_TRUE(backend_->queue_finish(id, false, 100000).ok());
  EXPECT_EQ(probe.count(), 0);
  // Both fallback keys, 'a' (x'61') and 'b' (x'62'), hold the payload 'p' (x'70') as V8 (encoding
  // 1) with no expiry (-1).
  EXPECT_EQ(q("select k, v, v_encoding, expiration_ms from kv order by k"),
            "x'61'|x'70'|1|-1\nx'62'|x'70'|1|-1");
  EXPECT_EQ(q("select count(*) from queue") + q("select count(*) from queue_running"), "00");
}

TEST_F(QueueTest, GivingUpWritesThePayloadUnderEachFallbackKeyWithoutNotifying) {
  struct Case {
    std::string schedule;
    std::string keys;
    std::string kv;  // rows left in kv ("old" was there before)
    bool version_raised;
  };
  // V stands for the data version after the operation. In the first case 111,108,100 spells "old",
  // so the existing row is overwritten and loses its expiry of 5000; in the second it is left
  // alone. The third writes no key and still raises the version.
  const Case cases[] = {
      {"null", "[[1,2],[255],[111,108,100]]",
       "x'0102'|x'7061796c6f6164'|1|-1|V\nx'6f6c64'|x'7061796c6f6164'|1|-1|V\nx'ff'|x'7061796c6f6164'|1|-1|V",
       true},
      {"[]", " [ [ 1 ] ]\n", "x'01'|x'7061796c6f6164'|1|-1|V\nx'6f6c64'|x'01'|3|5000|1", true},
      {"[]", "[]", "x'6f6c64'|x'01'|3|5000|1", true},
      {"null", "", "x'6f6c64'|x'01'|3|5000|1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule + " " + c.keys);
    sql("delete from kv; delete from queue_running;"
        "insert into kv (k, v, v_encoding, version, expiration_ms) values "
        "(cast('old' as blob), x'01', 3, 1, 5000)");
    insert_running(100, "m", c.schedule, c.keys);
    // Registers the lease as a dequeue would have, so the finish can look the row up by deadline
    // 100 and id.
    backend_->running_leases().emplace("m", 100);
    KeySubscription watched = notifier_->subscribe("old");
    SignalProbe probe(signal(), 1);
    const int64_t before = data_version();

    ASSERT_TRUE(backend_->queue_finish("m", false, 1000).ok());
    const int64_t after = data_version();
    if (c.version_raised) {
      // The raise may be anything from 1 to 9, so the test checks the range and then uses the
      // version it actually read.
      EXPECT_GE(after - before, 1);
      EXPECT_LE(after - before, 9);
    } else {
      EXPECT_EQ(after, before);
    }
    const std::string v = std::to_string(after);
    std::string expected = c.kv;
    // Puts the real version in place of each V. The replacement contains no "|V" itself, so the
    // loop ends.
    for (size_t at; (at = expected.find("|V")) != std::string::npos;) expected.replace(at, 2, "|" + v);
    EXPECT_EQ(q("select k, v, v_encoding, expiration_ms, version from kv order by k"), expected);
    EXPECT_EQ(q("select count(*) from queue") + q("select count(*) from queue_running"), "00");
    EXPECT_EQ(probe.count(), 0);
    // Holds in the first case too, where the watched key "old" is rewritten.
    EXPECT_FALSE(watched.has_changed());
  }
}

TEST_F(QueueTest, RequeueOfAMessageNoLongerRunningChangesNothing) {
  const int64_t before = data_version();
  // requeue_message opens no transaction of its own, so the test supplies one.
  auto r = backend_->run_write_transaction([&] { return requeue_message(*backend_, "gone", 0, 5); });
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(data_version(), before);
  EXPECT_EQ(q("select count(*) from queue"), "0");
}

TEST_F(QueueTest, MalformedQueueColumnsFailWithTheReadersDescription) {
  struct Case {
    std::string schedule, keys, message;
  };
  // The first two cases fail on the schedule. The last two have no delays left, so the fallback
  // keys are read and fail instead. Column 4 in the first message is the place just past the three
  // characters of "[1,".
  const Case cases[] = {
      {"[1,", "[]",
       "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"[\"100\"]", "[]", "invalid type: string, expected an unsigned 64-bit integer"},
      {"[]", "[[256]]", "invalid value: integer 256, expected a byte (an integer from 0 to 255)"},
      {"null", "{\"k\": 1}", "invalid type: object, expected an array of keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schedule + " " + c.keys);
    sql("delete from queue_running");
    insert_running(100, "m", c.schedule, c.keys);
    const int64_t before = data_version();
    // No lease was registered for "m", so this finish finds the row by id alone.
    auto r = backend_->queue_finish("m", false, 1000);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::GenericError);
    EXPECT_EQ(r.error().class_name(), "TypeError");
    EXPECT_EQ(r.error().message(), c.message);
    // Rolled back: the message stays for the cleanup to find.
    EXPECT_EQ(q("select id from queue_running"), "m");
    EXPECT_EQ(data_version(), before);
  }
  // The cleanup reports the same failure.
  auto cleanup = backend_->queue_cleanup(1000);
  ASSERT_FALSE(cleanup.ok());
  // Relies on the last case's row still being in `queue_running`, its deadline of 100 long past,
  // so the index must follow if cases are added.
  EXPECT_EQ(cleanup.error().message(), cases[3].message);
}

// A row that a statement must remove is left in place (here by a trigger,
// as a foreign program might install): the operation fails and rolls back.
TEST_F(QueueTest, ARowThatMustChangeButDoesNotIsAFaultNotACrash) {
  struct Case {
    std::string table;
    std::function<Result<void, StorageError>()> operation;
    std::string message;
  };
  const Case cases[] = {
      {"queue",
       [&]() -> Result<void, StorageError> {
         // Drops the dequeued value and passes on only the error, so both operations fit one
         // function type.
         TRY_VOID(dequeue_single(*backend_, 1000));
         return {};
       },
       "Removing the dequeued message from the queue did not change exactly one row"},
      {"queue_running", [&] { return backend_->queue_finish("m", false, 1000); },
       "Removing the message from the running messages did not change exactly one row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // The trigger has to go first: while it exists, it would keep the deletes that follow from
    // clearing its table.
    sql("drop trigger if exists keep; delete from queue; delete from queue_running;"
        "insert into queue values (10, 'q', x'00', '[]', '[]');");
    insert_running(100, "m", "[5]", "[]");
    // raise(ignore) skips the row without an error, so the delete succeeds with no row changed;
    // only a check of the change count can notice. The trigger is created after the rows are set
    // up.
    sql("create trigger keep before delete on " + c.table + " begin select raise(ignore); end");
    auto r = c.operation();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), StorageError::Kind::EngineError);
    EXPECT_EQ(r.error().message(), c.message);
    // Both rows are as they were, so the insert into the other table was rolled back along with
    // the failed delete.
    EXPECT_EQ(q("select ts, id from queue") + "/" + q("select deadline, id from queue_running"),
              "10|q/100|m");
  }
}

TEST_F(QueueTest, CleanupTakesBackLapsedLeasesOnly) {
  // Delays count from the cleanup's now, not from the lapsed deadline: "retry" returns at 1000 +
  // 10 = 1010 and "due-now" at 1000 + 5 = 1005. A deadline of exactly 1000 is lapsed, 1001 is not.
  insert_running(100, "retry", "[10,20]", "[[1]]");
  insert_running(200, "give-up", "[]", "[[7]]");
  insert_running(1000, "due-now", "[5]", "[]");
  insert_running(1001, "held", "[5]", "[]");
  SignalProbe probe(signal(), 3);

  ASSERT_TRUE(backend_->queue_cleanup(1000).ok());
  EXPECT_EQ(q("select ts, id, backoff_schedule, keys_if_undelivered from queue order by ts"),
            "1005|due-now|[]|[]\n1010|retry|[20]|[[1]]");
  EXPECT_EQ(q("select deadline, id from queue_running"), "1001|held");
  EXPECT_EQ(q("select k, v_encoding from kv"), "x'07'|1");
  EXPECT_EQ(probe.count(), 2);  // once per message put back
}

TEST_F(QueueTest, CleanupWorksThroughMoreThanOneBatch) {
  // 250 lapsed rows need three batches of 100, 100 and 50. The zero delay puts each back at ts
  // 1000.
  sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < 250) "
      "insert into queue_running select i, 'm' || i, x'00', '[0]', '[]' from n");
  SignalProbe probe(signal(), 260);
  ASSERT_TRUE(backend_->queue_cleanup(1000).ok());
  EXPECT_EQ(q("select count(*), min(ts), max(ts) from queue"), "250|1000|1000");
  EXPECT_EQ(q("select count(*) from queue_running"), "0");
  EXPECT_EQ(probe.count(), 250);
}

// Two backends on one file share the wake-up signal, as two services of one
// process do. A consumer woken through it must find the message put back.
TEST_F(QueueTest, WakeUpComesAfterTheCommitThatPutTheMessageBack) {
  // A separate connection sees only what has been committed, which makes it a fair witness for the
  // order of commit and wake-up.
  auto other = open_backend(dir_.file("queue.db"), false, true, notifier_);
  ASSERT_TRUE(other);
  const std::function<Result<void, StorageError>()> put_back[] = {
      [&] { return backend_->queue_cleanup(1000); },
      [&] { return backend_->queue_finish("m", false, 1000); },
  };
  for (const auto& operation : put_back) {
    sql("delete from queue; delete from queue_running");
    insert_running(100, "m", "[0]", "[]");
    std::string seen;
    // The callback runs at the moment of notification, so a wake-up sent before the commit would
    // leave `seen` without the row.
    SignalProbe probe(signal(), 1, [&] {
      seen = dump(other->db(), "select ts, id from queue");  // a read: never waits for the lock
    });
    ASSERT_TRUE(operation().ok());
    EXPECT_EQ(probe.count(), 1);
    EXPECT_EQ(seen, "1000|m");
  }
}

TEST_F(QueueTest, KeepaliveRenewsTheLeasesOfHeldMessagesOnly) {
  insert_running(100, "held", "[]", "[]");
  insert_running(100, "not-held", "[]", "[]");
  // Sets up three situations: a row with a lease entry, a row without one, and an entry whose row
  // is gone. The last must not make the renewal fail.
  backend_->running_leases() = {{"held", 100}, {"finished-meanwhile", 100}};
  ASSERT_TRUE(backend_->queue_running_keepalive(10000).ok());
  EXPECT_EQ(q("select deadline, id from queue_running order by id"),
            "15000|held\n100|not-held");
  // The renewed deadline is what the next renewal and the finish look for.
  EXPECT_EQ(backend_->running_leases().at("held"), 15000);
  // Finds the row only if the first renewal recorded 15000; a stale 100 would match nothing and
  // leave the deadline unchanged.
  ASSERT_TRUE(backend_->queue_running_keepalive(12000).ok());
  EXPECT_EQ(q("select deadline from queue_running where id = 'held'"), "17000");

  backend_->running_leases().clear();
  ASSERT_TRUE(backend_->queue_running_keepalive(20000).ok());
  EXPECT_EQ(q("select deadline from queue_running where id = 'held'"), "17000");
}

// With a backlog of queued messages and of running messages held by other
// processes, every queue statement of a hand-out, renewal, finish and
// cleanup finds its rows through the tables' primary keys: a scan would
// make each of them cost as much as the whole backlog.
TEST_F(QueueTest, QueueStatementsFindRowsByKeyNotByScan) {
  // The queued rows, ts 101 to 300, are all due at 1000. The foreign leases, 50001 to 50200, lie
  // far beyond each `now` used here, so they only add bulk and the cleanup takes back "lapsed"
  // alone.
  sql("with recursive n(i) as (select 1 union all select i + 1 from n where i < 200) "
      "insert into queue select 100 + i, 'q' || i, x'00', '[0]', '[]' from n;"
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 200) "
      "insert into queue_running select 50000 + i, 'other' || i, x'00', '[0]', '[]' from n;");
  insert_running(10, "lapsed", "[0]", "[]");
  const DequeuedMessage ok = dequeue_one(1000), failed = dequeue_one(1000);
  ASSERT_TRUE(backend_->queue_running_keepalive(2000).ok());
  ASSERT_TRUE(backend_->queue_finish(ok.id, true, 3000).ok());
  ASSERT_TRUE(backend_->queue_finish(failed.id, false, 3000).ok());
  ASSERT_TRUE(backend_->queue_cleanup(3000).ok());
  EXPECT_EQ(q("select count(*) from queue_running where id in ('" + ok.id + "', '" + failed.id +
              "', 'lapsed')"),
            "0");

  std::vector<std::string> checked;
  // Walks the statements still prepared on the connection. The operations above must run first,
  // since the statements they leave prepared are the ones examined.
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(backend_->db(), nullptr); stmt;
       stmt = sqlite3_next_stmt(backend_->db(), stmt)) {
    const std::string text = sqlite3_sql(stmt);
    if (text.find("queue") == std::string::npos) continue;
    // The text still has its ? placeholders. Explaining a plan does not run the statement, so they
    // can stay unbound.
    const std::string plan = q("explain query plan " + text);
    // Reading the first row in key order is a scan that stops at once.
    const bool first_by_key = text.ends_with("limit 1") && plan.find("INDEX") != std::string::npos;
    EXPECT_TRUE(plan.find("SCAN") == std::string::npos || first_by_key) << text << "\n" << plan;
    // Keeps the first two words as a label: the search for a space starts at 7, just after the
    // six-letter verb and its space, giving "delete from" or "update queue_running".
    checked.push_back(text.substr(0, text.find(' ', 7)));
  }
  std::sort(checked.begin(), checked.end());
  // unique drops only neighbouring duplicates, hence the sort. Comparing the whole list also keeps
  // the loop from passing without having checked anything.
  checked.erase(std::unique(checked.begin(), checked.end()), checked.end());
  // Deletes, updates and selects of both tables were among them.
  EXPECT_EQ(checked, (std::vector<std::string>{"delete from", "insert into", "select deadline,",
                                               "select ts", "select ts,", "update queue_running"}));
}

// Adds nothing to the fixture; it only groups the expiry tests under their own name.
class ExpiryTest : public QueueTest {};

TEST_F(ExpiryTest, RemovesDueKeysInOneStepAndNotifiesAfterTheCommit) {
  // At 2000 the keys a, b and e are due: 0 is a real instant long past, while -1 means no expiry,
  // so d outlives every call.
  sql("insert into kv (k, v, v_encoding, version, expiration_ms) values "
      "(cast('a' as blob), x'00', 3, 1, 1000), (cast('b' as blob), x'00', 3, 1, 2000), "
      "(cast('c' as blob), x'00', 3, 1, 5000), (cast('d' as blob), x'00', 3, 1, -1), "
      "(cast('e' as blob), x'00', 3, 1, 0)");
  // A start value other than the initial one, so that 41 proves a single raise for the three keys
  // removed together.
  sql("update data_version set version = 40");
  auto other = open_backend(dir_.file("queue.db"), false, true, notifier_);
  ASSERT_TRUE(other);

  std::vector<std::string> seen;  // per notification: the key and whether another connection still sees it
  std::vector<KeySubscription> subs;
  for (const char* key : {"a", "b", "c"}) {
    subs.push_back(notifier_->subscribe(key));
    // `key` is captured by value because the loop variable is gone by the time the callback runs;
    // the rest is captured by reference and outlives the calls below.
    subs.back().on_change([&, key] {
      seen.push_back(std::string(key) + ":" +
                     dump(other->db(), std::string("select count(*) from kv where k = cast('") +
                                           key + "' as blob)"));
    });
  }

  auto next = backend_->collect_expired(2000);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(*next, 5000);
  EXPECT_EQ(q("select k from kv order by k"), "x'63'\nx'64'");
  EXPECT_EQ(data_version(), 41);
  // The order in which keys are notified is not part of what is checked. A ":1" would mean the key
  // was announced while other connections could still read it.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a:0", "b:0"}));
  EXPECT_EQ(subs[0].mark_seen(), Versionstamp::from_version(41));
  EXPECT_FALSE(subs[2].has_changed());

  // Nothing due: nothing changes.
  next = backend_->collect_expired(4999);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, 5000);
  EXPECT_EQ(data_version(), 41);

  // An expiry equal to now is due, so c goes at 5000. Only d is left, and it has no expiry to
  // report.
  next = backend_->collect_expired(5000);
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(*next);
  EXPECT_EQ(data_version(), 42);
  EXPECT_EQ(q("select k from kv"), "x'64'");
}

TEST_F(ExpiryTest, InMemoryDatabaseWithoutExpiringKeys) {
  auto memory = open_backend(":memory:", true);
  ASSERT_TRUE(memory);
  // Leaves out expiration_ms, so the column's default has to mean no expiry for the key to
  // survive.
  exec(memory->db(), "insert into kv (k, v, v_encoding, version) values (x'01', x'00', 3, 1)");
  auto next = memory->collect_expired(1000);
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(*next);
  EXPECT_EQ(dump(memory->db(), "select version from data_version"), "0");
  EXPECT_EQ(dump(memory->db(), "select count(*) from kv"), "1");
}

}  // namespace
}  // namespace kv
