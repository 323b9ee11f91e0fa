// What differs between the operating systems the addon runs on, behind a
// few calls: how many processors this process may use, naming the calling
// thread, writing to standard output, keeping the module loaded, and a
// hook run around fork().
#pragma once

#include <string_view>

namespace kv::host {

// Processors this process may run on (its affinity mask where the system
// has one), at least one.
unsigned usable_processors();

// Names the calling thread for debuggers and `top -H` (at most 15
// characters are kept on Linux).
void name_this_thread(const char* name);

// Writes all of `text` to the process's standard output, waiting for room
// when it is non-blocking and full. False when it is gone.
bool write_standard_output(std::string_view text);

// Keeps the module that holds this code loaded for the life of the
// process: databases outlive the JavaScript environment that opened them
// (their threads keep running), so the code they run must not be unloaded
// when the last environment that loaded the module goes away. On Linux the
// link does it (-z nodelete); on Windows the DLL is pinned here.
void keep_module_loaded();

// Registers handlers run around fork() (pthread_atfork). Windows has no
// fork: nothing to register.
void at_fork(void (*prepare)(), void (*in_parent)(), void (*in_child)());

}  // namespace kv::host
