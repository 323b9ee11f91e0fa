// How many reader workers a file database may make beside its primary.
//
// Readers serve snapshot reads on connections of their own, so that reads
// never wait behind the primary's commit flush. One reader already serves
// point reads faster than one JavaScript thread can issue them; each
// further reader costs a connection whose page cache every commit to the
// file invalidates, and a thread that spins after each request, which on
// a busy machine shared by several processes of one file took commits
// away from some of them. So a database makes one reader at most, or two
// on machines of kSecondReaderFrom processors or more. In-memory
// databases have one connection and no readers.
#pragma once

#include <cstdint>

namespace kv {

inline constexpr uint64_t kMaxReaders = 2;
inline constexpr uint64_t kSecondReaderFrom = 16;

// 1, or kMaxReaders when this process's CPU affinity mask holds at least
// kSecondReaderFrom processors. Read once per process.
uint64_t reader_count();

}  // namespace kv
