// What threads need from the platform, in one place: naming the calling
// thread, and handlers around fork(). Each does nothing where the platform
// has no such thing.
#pragma once

#include <cstddef>

namespace kv {

// Names the calling thread (at most 15 bytes), as tools such as top and
// /proc show it.
void set_thread_name(const char* name);

// The processors this process may run on (at least 1).
size_t processors();

// Registers handlers run around fork(): `prepare` in the parent before it,
// `parent` and `child` in each process after it.
void at_fork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace kv
