// How many reader workers a file database gets beside its primary.
//
// Readers serve snapshot reads on connections of their own, so that reads
// never wait behind the primary's commit flush. A reader mostly uses CPU,
// and the JavaScript thread and the primary need processors too: a
// database gets half the processors this process may run on, at least one
// reader and at most kMaxReaders (more rarely helps: the JavaScript thread
// that converts every call is the next limit). In-memory databases have
// one connection and no readers.
#pragma once

#include <cstdint>

namespace kv {

inline constexpr uint64_t kMaxReaders = 3;

// Half the processors in this process's CPU affinity mask, clamped to
// [1, kMaxReaders]. Read once per process.
uint64_t reader_count();

}  // namespace kv
