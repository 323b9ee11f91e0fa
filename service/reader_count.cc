/*
 * Picks one or two readers from the number of processors this process may use.
 */
#include "service/reader_count.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kv {

namespace {

uint64_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<uint64_t>(CPU_COUNT(&set));
  // Reached when the affinity call fails; hardware_concurrency() may return 0 for unknown, hence
  // the floor.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

uint64_t reader_count() {
  static const uint64_t count = available_processors() >= kSecondReaderFrom ? kMaxReaders : 1;
  return count;
}

}  // namespace kv
