#include "service/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "service/fork_test_support.h"

namespace kv {
namespace {

using namespace std::chrono_literals;
using End = WorkerPool::Turn::End;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return cond();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Many strands, each scheduled again and again from several threads at
// once, while their turns yield and park: no strand ever runs two turns at
// once, and every wake-up is served (a strand scheduled during its turn
// runs again after it).
TEST(WorkerPool, AStrandRunsOneTurnAtATimeAndMissesNoWakeUp) {
  // No thread beyond the bound: a loaded machine may hold all six off for
  // a while.
  WorkerPool pool(WorkerPool::Options{6, std::chrono::hours(1)});
  constexpr int kStrands = 40;
  constexpr int kWakes = 300;
  struct Counters {
    std::atomic<int> in_turn{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> wanted{0};  // wake-ups sent, each to be served by a later turn
    std::atomic<int> served{0};
  };
  std::vector<std::unique_ptr<Counters>> counters;
  std::vector<std::shared_ptr<WorkerPool::Strand>> strands;
  std::vector<std::shared_ptr<RunDone>> dones;
  std::atomic<bool> finish{false};
  for (int i = 0; i < kStrands; ++i) {
    counters.push_back(std::make_unique<Counters>());
    Counters* c = counters.back().get();
    strands.push_back(pool.make_strand(
        "s", [c, &finish, yields = 0]() mutable -> WorkerPool::Turn {
          if (finish) return {End::Done, {}};
          if (c->in_turn.fetch_add(1) != 0) c->overlapped = true;
          std::this_thread::yield();
          c->served = c->wanted.load();
          c->in_turn.fetch_sub(1);
          if (++yields % 3 == 0) return {End::Yield, {}};
          return {End::Park, {}};
        },
        [] {}, dones.emplace_back(std::make_shared<RunDone>())));
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int n = 0; n < kWakes; ++n) {
        for (int i = t; i < kStrands; i += 4) {
          counters[i]->wanted.fetch_add(1);
          strands[i]->schedule();
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  for (int i = 0; i < kStrands; ++i) {
    EXPECT_TRUE(eventually([&] { return counters[i]->served.load() == counters[i]->wanted.load(); }))
        << "strand " << i << ": " << counters[i]->served << " of " << counters[i]->wanted;
    EXPECT_FALSE(counters[i]->overlapped) << "strand " << i << " ran two turns at once";
  }
  EXPECT_LE(pool.threads(), 6u);
  finish = true;
  for (auto& strand : strands) strand->schedule();
  for (auto& done : dones) done->wait();
}

// With one thread, a strand that always has work yields after each turn:
// a strand scheduled meanwhile runs after at most one more turn of it.
TEST(WorkerPool, ABusyStrandTakesTurnsWithAnother) {
  WorkerPool pool(WorkerPool::Options{1});
  std::atomic<bool> stop{false};
  std::atomic<int> busy_turns{0};
  auto busy_done = std::make_shared<RunDone>();
  auto busy = pool.make_strand(
      "busy", [&]() -> WorkerPool::Turn {
        ++busy_turns;
        std::this_thread::sleep_for(1ms);
        return {stop ? End::Done : End::Yield, {}};
      },
      [] {}, busy_done);
  busy->schedule();
  ASSERT_TRUE(eventually([&] { return busy_turns >= 3; }));
  std::atomic<int> turns_before_other{-1};
  auto other_done = std::make_shared<RunDone>();
  const int scheduled_at = busy_turns;
  auto other = pool.make_strand(
      "other", [&]() -> WorkerPool::Turn {
        turns_before_other = busy_turns - scheduled_at;
        return {End::Done, {}};
      },
      [] {}, other_done);
  other->schedule();
  other_done->wait();
  EXPECT_LE(turns_before_other.load(), 2);
  stop = true;
  busy_done->wait();
}

// Turns that block every thread of the pool do not hold up a strand
// scheduled meanwhile: a thread beyond the bound serves it, and ends again
// once idle.
TEST(WorkerPool, TurnsThatBlockEveryThreadDoNotHoldUpAnotherStrand) {
  WorkerPool pool(WorkerPool::Options{2, 5ms});
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  std::vector<std::shared_ptr<WorkerPool::Strand>> blockers;
  std::vector<std::shared_ptr<RunDone>> dones;
  for (int i = 0; i < 2; ++i) {
    blockers.push_back(pool.make_strand(
        "blocker", [&]() -> WorkerPool::Turn {
          ++blocked;
          while (!release) std::this_thread::sleep_for(1ms);
          return {End::Done, {}};
        },
        [] {}, dones.emplace_back(std::make_shared<RunDone>())));
    blockers.back()->schedule();
  }
  ASSERT_TRUE(eventually([&] { return blocked == 2; }));
  auto other_done = std::make_shared<RunDone>();
  pool.make_strand("other", [] { return WorkerPool::Turn{End::Done, {}}; }, [] {}, other_done)->schedule();
  EXPECT_TRUE(eventually([&] { return other_done->done(); }, 5s)) << "a strand waited behind blocked turns";
  EXPECT_GT(pool.threads(), 2u);
  release = true;
  for (auto& done : dones) done->wait();
  other_done->wait();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 2; }, 10s)) << pool.threads() << " threads stayed";
}

// A parked strand's timer calls its hook once the instant has come, and
// not before; the hook's schedule() runs the next turn. Done, the strand's
// turn function is released before its RunDone is set.
TEST(WorkerPool, TheTimerWakesAParkedStrandAndDoneReleasesItsTurns) {
  WorkerPool pool(WorkerPool::Options{2});
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  std::atomic<int> turns{0};
  std::atomic<int64_t> woken_after_ms{-1};
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<WorkerPool::Strand> strand;
  auto done = std::make_shared<RunDone>();
  strand = pool.make_strand(
      "t", [&, owned = std::move(owned)]() -> WorkerPool::Turn {
        if (turns++ == 0) return {End::Park, std::chrono::steady_clock::now() + 50ms};
        return {End::Done, {}};
      },
      [&] {
        woken_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
        strand->schedule();
      },
      done);
  strand->schedule();
  done->wait();
  EXPECT_EQ(turns, 2);
  EXPECT_GE(woken_after_ms.load(), 50);
  EXPECT_TRUE(watch.expired()) << "the turn function outlived its strand's end";
  strand->schedule();  // no effect once done
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(turns, 2);
}

// A forked child has none of the parent's threads: the shared pool starts
// its own there.
TEST(WorkerPool, AForkedChildRunsStrandsOnThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child of a threaded process";
#endif
#if KV_HAS_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer's allocator can hang in a child of a threaded process";
#endif
  WorkerPool& pool = WorkerPool::shared();
  auto run = [&pool] {
    auto done = std::make_shared<RunDone>();
    pool.make_strand("f", [] { return WorkerPool::Turn{End::Done, {}}; }, [] {}, done)->schedule();
    done->wait();
  };
  run();
  ASSERT_GE(pool.threads(), 1u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a strand handed to a vanished thread would never run
    run();
    _exit(0);
  }
  expect_child_exits_cleanly(child);
}

}  // namespace
}  // namespace kv
