#include "service/platform_threads.h"

#if defined(__unix__)
#include <pthread.h>
#endif

namespace kv {

void set_thread_name(const char* name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name);
#else
  (void)name;
#endif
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
