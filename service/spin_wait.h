// spin_until: a short busy wait for something another thread is about to
// do, cheaper than sleeping when it comes within microseconds (waking a
// sleeping thread can cost milliseconds on some machines).
#pragma once

#include <chrono>
#include <thread>

#include "engine/host.h"

namespace kv {

// Whether this process may run on more than one processor. With one, a
// thread that spins only keeps the thread it waits for off the processor,
// so every wait sleeps at once. Read once: the affinity is set when the
// process starts.
inline bool spinning_pays() {
  static const bool pays = host::usable_processors() > 1;
  return pays;
}

// Polls `done()` with the processor's pause hint until it returns true or
// `until` has passed (the clock is read every 64 polls). With `yield`,
// the core is also offered to a thread that shares it at each clock read.
// Returns the last `done()`. On a single processor it only looks once.
template <class Done>
bool spin_until(std::chrono::steady_clock::time_point until, bool yield, Done done) {
  if (!spinning_pays()) return done();
  for (unsigned n = 1;; ++n) {
    if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    if (n % 64 == 0) {
      if (std::chrono::steady_clock::now() >= until) return done();
      if (yield) std::this_thread::yield();
    }
  }
}

}  // namespace kv
