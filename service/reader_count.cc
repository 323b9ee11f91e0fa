/*
 * Turns the usable processor count into a reader count: 15 processors give 1, 16 give 2.
 */
#include "service/reader_count.h"

#include "engine/host.h"

namespace kv {

namespace {

uint64_t available_processors() { return host::usable_processors(); }

}  // namespace

uint64_t reader_count() {
  static const uint64_t count = available_processors() >= kSecondReaderFrom ? kMaxReaders : 1;
  return count;
}

}  // namespace kv
