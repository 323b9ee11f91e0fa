/*
 * Keeps the platform checks around thread and fork calls here, so callers need none.
 */
#include "service/platform_threads.h"

#if defined(__unix__)
#include <pthread.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

#include <thread>

namespace kv {

void set_thread_name(const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
}

size_t processors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // A thread pinned to 2 of 16 CPUs gets 2; if the call fails, the library's count is used.
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
#endif
  const unsigned n = std::thread::hardware_concurrency();
  // The library reports 0 when it cannot tell.
  return n > 0 ? n : 1;
}

void at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
#if defined(__unix__)
  pthread_atfork(prepare, parent, child);
#else
  (void)prepare;
  (void)parent;
  (void)child;
#endif
}

}  // namespace kv
