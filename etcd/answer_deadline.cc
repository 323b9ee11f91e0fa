/*
 * Turns the smoothed round trip and the run of unanswered waits into the next wait.
 */
#include "etcd/answer_deadline.h"

#include <algorithm>

namespace kv::etcd {

std::chrono::milliseconds AnswerDeadline::wait() const {
  const auto measured = std::chrono::milliseconds(static_cast<int64_t>(smoothed_us_ * kAnswerRoundTrips / 1000));
  const auto base = std::max(kAnswerFloor, measured);
  // From a 400 ms base, 0 to 2 misses give 400, 3 to 5 give 800, 6 give 1600.
  return std::min(ceiling_, base * (int64_t{1} << (missed_ / kMissesPerDoubling)));
}

void AnswerDeadline::answered(std::chrono::steady_clock::duration took) {
  const double us = static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  smoothed_us_ = smoothed_us_ == 0 ? us : smoothed_us_ * 0.9 + us * 0.1;
  missed_ = 0;
}

}  // namespace kv::etcd
