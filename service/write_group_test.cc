// Grouped commits: the group helper on a real backend, and the primary
// worker grouping the writes that queue up behind a busy request.

#include "service/write_group.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "service/kv_database.h"
#include "service/service_test_support.h"
#include "sqlite/storage_test_support.h"

namespace kv {
namespace {

using namespace kv::testing;

// Distinct keys and no checks, so none of the three writes can affect another's outcome; a failure
// in these tests has to come from the commit itself.
std::vector<AtomicWrite> three_sets() {
  std::vector<AtomicWrite> writes(3);
  writes[0].mutations = {set_m("a", raw("1"))};
  writes[1].mutations = {set_m("b", raw("2"))};
  writes[2].mutations = {set_m("c", raw("3"))};
  return writes;
}

// Every write committed, with versionstamps rising in arrival order.
void expect_committed_in_order(const std::vector<WriteEntry>& entries) {
  // A fatal assertion here leaves just this helper, and the calling test goes on with its next
  // line. The loop also accepts an empty list, so callers check the number of entries first.
  for (size_t i = 0; i < entries.size(); ++i) {
    ASSERT_TRUE(entries[i].ok() && entries[i].value())
        << i << ": " << (entries[i].ok() ? "no commit" : entries[i].error().message());
    if (i > 0) {
      EXPECT_LT(*entries[i - 1].value(), *entries[i].value());
    }
  }
}

TEST(WriteGroup, CommitsTheGroupOnceWithVersionstampsInOrder) {
  TempDir dir;
  auto b = open_backend(dir.file("g.db"));
  FailingCommits counter;
  // SQLite calls the hook at the commit of a write transaction, so the count tells one shared
  // transaction (1) from one per write (3).
  sqlite3_commit_hook(b->db(), &FailingCommits::hook, &counter);
  auto writes = three_sets();
  auto entries = commit_write_group(*b, writes);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(counter.commits, 1);
  expect_committed_in_order(entries);
}

TEST(WriteGroup, AFailedGroupCommitFallsBackToOneCommitPerWrite) {
  TempDir dir;
  auto b = open_backend(dir.file("g.db"));
  // A commit hook that returns non-zero turns the COMMIT into a rollback. With fails = 1 the
  // group's commit is refused and the three single commits after it pass.
  FailingCommits failing{.fails = 1};
  sqlite3_commit_hook(b->db(), &FailingCommits::hook, &failing);
  auto writes = three_sets();
  auto entries = commit_write_group(*b, writes);
  // The hook holds a pointer to `failing`, which is destroyed before the backend; detaching it
  // leaves the connection without a dangling pointer.
  sqlite3_commit_hook(b->db(), nullptr, nullptr);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(failing.commits, 4);  // the failed group, then one per write
  expect_committed_in_order(entries);
  // Keys a, b and c appear once each with their values 1, 2 and 3, so the refused group left
  // nothing that the second round had to work around.
  EXPECT_EQ(dump(b->db(), "select k, v from kv order by k"), "x'61'|x'31'\nx'62'|x'32'\nx'63'|x'33'");
}

TEST(WriteGroup, WhenEveryCommitFailsEachWriteGetsTheErrorItWouldHaveHadAlone) {
  TempDir dir;
  auto b = open_backend(dir.file("g.db"));
  // More failures than the test can use up: one commit for the group, three for the fallback and
  // one for the reference write below.
  FailingCommits failing{.fails = 1000};
  sqlite3_commit_hook(b->db(), &FailingCommits::hook, &failing);
  auto writes = three_sets();
  auto entries = commit_write_group(*b, writes);
  std::vector<AtomicWrite> one(writes.begin(), writes.begin() + 1);
  // The reference error: one write sent straight to the backend under the same hook, without the
  // group helper.
  auto alone = b->atomic_write_batched(one);
  sqlite3_commit_hook(b->db(), nullptr, nullptr);
  ASSERT_FALSE(alone[0].ok());
  for (const auto& entry : entries) {
    ASSERT_FALSE(entry.ok());
    EXPECT_EQ(entry.error().message(), alone[0].error().message());
    // This text is what atomic_write_batched gives to the entries after the first when a
    // transaction fails. Finding it here would mean that the group's own entries were returned
    // instead of those of the single commits.
    EXPECT_NE(entry.error().message(), "batch transaction failed");
  }
  EXPECT_EQ(dump(b->db(), "select count(*) from kv"), "0");
}

TEST(WriteGroup, ByteCountCoversKeysValuesAndPayloads) {
  AtomicWrite w;
  w.checks = {Check{"ck", std::nullopt}};
  w.mutations = {set_m("key", raw("value")), sum_m("n", u64(1)), delete_m("gone")};
  w.enqueues = {Enqueue{"payload", UtcTimestamp{0}, {"fallback"}, std::nullopt}};
  // In order: check key "ck", "key" and "value", "n" and its U64, "gone", then "payload" and
  // "fallback", 38 bytes in all. The delete adds its key alone.
  EXPECT_EQ(write_bytes(w), 2u + 3 + 5 + 1 + 8 + 4 + 7 + 8);
}

// ---- the primary worker ----

TEST(WriteGroupService, QueuedWritesCommitAsOneGroupInArrivalOrderAndANeighboursFailureStaysItsOwn) {
  TempDir dir;
  const std::string path = dir.file("s.db");
  KvDatabase db = open_service(path);
  Blocker blocker;
  // Keeps the worker busy until `release` is set, so that the writes below pile up in the channel
  // and are found there together.
  blocker.start(db);

  constexpr int kWrites = 8;
  constexpr int kFailing = 3;
  static const std::string keys[kWrites] = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"};
  EventLog trace;  // when each write was produced on the worker and when it was answered
  std::vector<std::promise<WriteAnswer>> answers(kWrites);
  // Each reply looks at the file through a connection of its own: what was
  // acknowledged must already be committed.
  RawDb observer(path);
  std::vector<std::string> seen_at_reply(kWrites);
  for (int i = 0; i < kWrites; ++i) {
    // The write is handed over as a function, so the trace shows when the worker produces it as
    // well as when it is answered.
    db.atomic_write(Prepare<AtomicWrite>([i, &trace]() -> std::optional<AtomicWrite> {
                      trace.add("prepare " + std::to_string(i));
                      AtomicWrite w;
                      w.mutations = {set_m(keys[i], raw("v"))};
                      // Min needs a U64 operand: this write fails after its Set.
                      if (i == kFailing) w.mutations.push_back(min_m("m", v8("\x01")));
                      return w;
                    }),
                    [i, &trace, &answers, &observer, &seen_at_reply](WriteAnswer a) {
                      trace.add("reply " + std::to_string(i));
                      // Read inside the reply, before the promise is set. A separate connection
                      // sees committed data alone, so a reply sent ahead of the COMMIT would
                      // record "0" for its key.
                      seen_at_reply[size_t(i)] = dump(
                          observer.db, "select count(*) from kv where k = cast('" + keys[i] + "' as blob)");
                      answers[size_t(i)].set_value(std::move(a));
                    });
  }
  // Released after all eight writes are queued; released earlier, the worker could start on a
  // smaller group and the trace check below would fail.
  blocker.release.set_value();
  blocker.served.get_future().wait();

  std::optional<Versionstamp> last;
  for (int i = 0; i < kWrites; ++i) {
    WriteAnswer a = answers[size_t(i)].get_future().get();
    if (i == kFailing) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error().message(), "Failed to perform 'min' mutation on a non-U64 operand");
      EXPECT_EQ(seen_at_reply[size_t(i)], "0");  // its Set was undone
      continue;
    }
    ASSERT_TRUE(a.ok() && a.value()) << i;
    EXPECT_EQ(seen_at_reply[size_t(i)], "1") << "write " << i << " acknowledged before its commit";
    // `last` skips the failed write, so write 4 is compared with write 2.
    if (last) {
      EXPECT_LT(*last, a.value()->versionstamp) << i;
    }
    last = a.value()->versionstamp;
  }
  // One group: every write was produced before the first was answered.
  ASSERT_EQ(trace.events.size(), size_t(2 * kWrites));
  for (int i = 0; i < kWrites; ++i) {
    // With eight writes, events 0 to 7 are the prepares and 8 to 15 the replies. The failing write
    // 3 sits at 3 and 11 like any other: its failure changes neither order.
    EXPECT_EQ(trace.events[size_t(i)], "prepare " + std::to_string(i));
    EXPECT_EQ(trace.events[size_t(kWrites + i)], "reply " + std::to_string(i));
  }
  ASSERT_TRUE(db.close().ok());
}

TEST(WriteGroupService, AReadQueuedBetweenWritesSplitsTheGroupAndSeesOnlyTheWritesBeforeIt) {
  TempDir dir;
  KvDatabase db = open_service(dir.file("s.db"));
  Blocker blocker;
  blocker.start(db);
  std::promise<WriteAnswer> first, second;
  std::promise<size_t> seen;
  AtomicWrite w1;
  w1.mutations = {set_m("a", raw("1"))};
  // The three requests are queued in the order write, read, write while the worker is blocked, and
  // that order is what the test relies on.
  db.atomic_write(std::move(w1), [&](WriteAnswer a) { first.set_value(std::move(a)); });
  db.snapshot_read(std::vector<ReadRange>{ReadRange{"", "\xff", 100, false}}, [&](auto r) {
    // 99 stands for a failed read; it cannot be mistaken for the expected count of 1.
    seen.set_value(r.ok() ? r->ranges[0].entries.size() : 99);
  });
  AtomicWrite w2;
  w2.mutations = {set_m("b", raw("2"))};
  db.atomic_write(std::move(w2), [&](WriteAnswer a) { second.set_value(std::move(a)); });
  blocker.release.set_value();
  // One entry means key "a" was committed before the read and "b" was not. Had both writes joined
  // one group, the read would have found 2 or 0.
  EXPECT_EQ(seen.get_future().get(), 1u);
  auto a1 = first.get_future().get();
  auto a2 = second.get_future().get();
  ASSERT_TRUE(a1.ok() && a1.value() && a2.ok() && a2.value());
  EXPECT_LT(a1.value()->versionstamp, a2.value()->versionstamp);
  ASSERT_TRUE(db.close().ok());
}

}  // namespace
}  // namespace kv
