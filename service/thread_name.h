// set_thread_name: names the calling thread (at most 15 bytes), as tools
// such as top and /proc show it. Does nothing where the platform has no
// way to.
#pragma once

namespace kv {

void set_thread_name(const char* name);

}  // namespace kv
