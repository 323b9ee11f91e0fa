#include "service/database_threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "service/fork_test_support.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

struct Seen {
  pid_t tid;
  std::string name;
};

Seen here() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return Seen{static_cast<pid_t>(syscall(SYS_gettid)), name};
}

bool task_exists(pid_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

std::string task_name(pid_t tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

template <class Cond>
bool eventually(Cond cond) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// Runs `body` on `threads` and waits for the run to end.
void run_and_wait(DatabaseThreads& threads, const std::string& name, UniqueFunction<void()> body) {
  auto run = threads.run(name, std::move(body));
  ASSERT_TRUE(run.ok());
  run.value()->wait();
}

DatabaseThreads::Options no_spare(size_t max_parked, std::chrono::milliseconds park_for) {
  return {max_parked, park_for, /*keep_spare=*/false};
}

TEST(DatabaseThreads, ARunTakesTheParkedThreadUnderItsOwnName) {
  DatabaseThreads threads(no_spare(4, 10s));
  Seen first, second;
  run_and_wait(threads, "sw-1", [&] { first = here(); });
  EXPECT_EQ(first.name, "sw-1");
  ASSERT_TRUE(eventually([&] { return threads.parked() == 1; }));
  EXPECT_EQ(task_name(first.tid), DatabaseThreads::kParkedName);

  run_and_wait(threads, "sw-0", [&] { second = here(); });
  EXPECT_EQ(second.tid, first.tid);
  EXPECT_EQ(second.name, "sw-0");
}

TEST(DatabaseThreads, DoneComesAfterTheBodyReleasedWhatItOwned) {
  DatabaseThreads threads(no_spare(4, 10s));
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  auto run = threads.run("sw-0", [owned = std::move(owned)] {});
  ASSERT_TRUE(run.ok());
  run.value()->wait();
  EXPECT_TRUE(watch.expired());
}

TEST(DatabaseThreads, AParkedThreadEndsWhenNoRunTakesIt) {
  DatabaseThreads threads(no_spare(4, 50ms));
  Seen seen;
  run_and_wait(threads, "sw-0", [&] { seen = here(); });
  ASSERT_TRUE(eventually([&] { return !task_exists(seen.tid); }));
  EXPECT_EQ(threads.parked(), 0u);
  // The pool goes on with a new thread.
  Seen next;
  run_and_wait(threads, "sw-0", [&] { next = here(); });
  EXPECT_EQ(next.name, "sw-0");
}

TEST(DatabaseThreads, AtMostMaxParkedStayParked) {
  DatabaseThreads threads(no_spare(1, 10s));
  std::latch all_running(3), release(1);
  std::vector<std::shared_ptr<RunDone>> runs;
  std::vector<Seen> seen(3);
  for (int i = 0; i < 3; ++i) {
    auto run = threads.run("sw-0", [&, i] {
      seen[i] = here();
      all_running.count_down();
      release.wait();
    });
    ASSERT_TRUE(run.ok());
    runs.push_back(std::move(run).value());
  }
  all_running.wait();  // three runs at once: three threads
  EXPECT_NE(seen[0].tid, seen[1].tid);
  EXPECT_NE(seen[1].tid, seen[2].tid);
  release.count_down();
  for (auto& r : runs) r->wait();
  ASSERT_TRUE(eventually([&] {
    int alive = 0;
    for (const Seen& s : seen) alive += task_exists(s.tid);
    return alive == 1;
  }));
  EXPECT_EQ(threads.parked(), 1u);
}

TEST(DatabaseThreads, ARunOnAnEmptyPoolLeavesASpareParked) {
  DatabaseThreads threads({4, 10s, /*keep_spare=*/true});
  std::promise<void> release;
  auto run = threads.run("sw-0", [gate = release.get_future().share()] { gate.wait(); });
  ASSERT_TRUE(run.ok());
  // While the only run still runs, the next one would find a thread.
  EXPECT_TRUE(eventually([&] { return threads.parked() == 1; }));
  release.set_value();
  run.value()->wait();
  EXPECT_TRUE(eventually([&] { return threads.parked() == 2; }));
}

TEST(DatabaseThreads, DestroyingThePoolEndsItsParkedThreads) {
  Seen seen;
  {
    DatabaseThreads threads(no_spare(4, 1h));
    run_and_wait(threads, "sw-0", [&] { seen = here(); });
    ASSERT_TRUE(eventually([&] { return threads.parked() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return !task_exists(seen.tid); }));
}

// A forked child has none of the parent's threads: a run there gets a
// thread of its own instead of waiting for a parked one that is gone.
TEST(DatabaseThreads, AForkedChildDoesNotUseTheParentsParkedThreads) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child of a threaded process";
#endif
#if KV_HAS_ADDRESS_SANITIZER
  // Its allocator's locks are not reset in a forked child: a lock a parent
  // thread held at the fork hangs the child's first allocation.
  GTEST_SKIP() << "AddressSanitizer's allocator can hang in a child of a threaded process";
#endif
  DatabaseThreads& threads = DatabaseThreads::shared();
  run_and_wait(threads, "sw-0", [] {});
  ASSERT_TRUE(eventually([&] { return threads.parked() > 0; }));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a run handed to a vanished thread would never end
    std::atomic<bool> ran{false};
    auto run = threads.run("sw-0", [&] { ran = true; });
    if (!run.ok()) _exit(2);
    run.value()->wait();
    _exit(ran ? 0 : 3);
  }
  expect_child_exits_cleanly(child);
}

}  // namespace
}  // namespace kv
