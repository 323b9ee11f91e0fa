// TaskRuntime: the process-wide pool of threads (one per processor) that
// runs the bodies of the promise-returning functions.
//
// Created when the module is registered in the first JavaScript
// environment of the process and shared by every environment (main thread
// and worker threads); each registration counts one environment in, each
// environment's clean-up hook counts one out, and the last one out shuts
// the pool down (tasks still pending are dropped) and gives the allocator's
// free pages back to the system. A later registration creates a new pool.
//
// Thread-safety: all static members are thread-safe.
#pragma once

#include "service/unique_function.h"

namespace kv::js {

class TaskRuntime {
 public:
  using Task = UniqueFunction<void()>;

  // Counts an environment in, creating the pool if there is none.
  static void enter_environment();
  // Counts an environment out; the last one shuts the pool down and joins
  // its threads. REQUIRES: a matching enter_environment().
  static void leave_environment();

  // Runs `task` on a pool thread. Returns false (and drops the task) when
  // no pool is running.
  static bool spawn(Task task);
};

}  // namespace kv::js
