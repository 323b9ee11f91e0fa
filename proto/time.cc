/*
 * Folds clock seconds and nanoseconds into milliseconds: 2 s and 1999999 ns give 2001.
 */
#include "proto/time.h"

#include <ctime>

namespace kv {

UtcTimestamp utc_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UtcTimestamp{int64_t(ts.tv_sec) * 1000 + int64_t(ts.tv_nsec) / 1000000};
}

}  // namespace kv
