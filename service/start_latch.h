// StartLatch: what std::latch does for the workers of one database that
// wait for each other before they serve, on a mutex and condition
// variable: libstdc++'s std::latch waits through the atomic wait, which
// loses wake-ups where it has no futex (on Windows).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kv {

class StartLatch {
 public:
  explicit StartLatch(std::ptrdiff_t count) : count_(count) {}
  StartLatch(const StartLatch&) = delete;
  StartLatch& operator=(const StartLatch&) = delete;

  void count_down(std::ptrdiff_t n = 1) {
    bool last;
    {
      std::lock_guard lock(mu_);
      count_ -= n;
      last = count_ <= 0;
    }
    if (last) cv_.notify_all();
  }

  void arrive_and_wait() {
    std::unique_lock lock(mu_);
    if (--count_ <= 0) {
      lock.unlock();
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::ptrdiff_t count_;  // guarded by mu_
};

}  // namespace kv
