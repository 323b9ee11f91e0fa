// spin_until: a short busy wait for something another thread is about to
// do, cheaper than sleeping when it comes within microseconds (waking a
// sleeping thread can cost milliseconds on some machines).
#pragma once

#include <sched.h>

#include <chrono>

namespace kv {

// Polls `done()` with the processor's pause hint until it returns true or
// `until` has passed (the clock is read every 64 polls). With `yield`,
// the core is also offered to a thread that shares it at each clock read.
// Returns the last `done()`.
template <class Done>
bool spin_until(std::chrono::steady_clock::time_point until, bool yield, Done done) {
  for (unsigned n = 1;; ++n) {
    if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (n % 64 == 0) {
      if (std::chrono::steady_clock::now() >= until) return done();
      if (yield) sched_yield();
    }
  }
}

}  // namespace kv
