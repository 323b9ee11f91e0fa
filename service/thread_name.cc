/*
 * Names the calling thread through pthreads on Linux; elsewhere the name is ignored.
 */
#include "service/thread_name.h"

#if defined(__linux__)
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

}  // namespace kv
