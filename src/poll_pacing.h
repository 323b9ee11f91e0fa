// PollPacing: decides whether, and for how long, the JavaScript thread's
// event loop polls for results instead of sleeping (loop_spin.h).
//
// Calls are timed by kind: reads, writes and the other calls each keep a
// moving average of what their recent calls took. Only a kind whose calls
// are quick (average below kPollBelow) keeps the loop polling, so slow
// calls in flight (flush-bound writes, a dequeue waiting for a message)
// neither make the loop poll through their wait nor stop the polling for
// quick reads issued beside them.
//
// Plain data, no clock and no threads: used on the JavaScript thread only.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kv::js {

// What a promise-returning call does, for pacing the polling.
enum class CallKind : uint8_t { Read, Write, Other };

class PollPacing {
 public:
  using Duration = std::chrono::nanoseconds;

  // The polling window is at most this long; calls that take longer on
  // average are waited for by sleeping.
  static constexpr Duration kMaxWindow = std::chrono::microseconds(400);
  static constexpr Duration kMinWindow = std::chrono::microseconds(100);
  // Calls of a kind that take this long on average are not polled for: a
  // write that waits for its flush (a hundred microseconds or more) is
  // waited for by sleeping, so that polling costs CPU only where it saves a
  // wake-up that would be a large part of the call. On two processors,
  // polling through flushes also held off the threads that commit and read.
  static constexpr Duration kPollBelow = std::chrono::microseconds(150);

  // A call of `kind` started. Returns the window to poll for from now, if
  // its kind is quick.
  std::optional<Duration> started(CallKind kind) {
    const size_t k = index(kind);
    ++in_flight_[k];
    if (average_[k] >= kPollBelow.count()) return std::nullopt;
    return window(average_[k]);
  }

  // A call of `kind` ended: `took` from the start of its work to its
  // completion. Returns the window to poll for from now while a call of a
  // quick kind is still in flight.
  std::optional<Duration> finished(CallKind kind, Duration took) {
    const size_t k = index(kind);
    if (in_flight_[k] > 0) --in_flight_[k];
    // Moving average over roughly the last eight calls of the kind, each
    // counted at most as the longest window: one stall (a preempted thread,
    // a collection) must not switch the polling off for the quick calls
    // that follow.
    const int64_t sample = std::min<int64_t>(took.count(), kMaxWindow.count());
    average_[k] += (sample - average_[k]) / 8;
    const std::optional<int64_t> average = quick_average();
    if (!average) return std::nullopt;
    return window(*average);
  }

  // Whether a call of a quick kind is in flight.
  bool quick_in_flight() const { return quick_average().has_value(); }

 private:
  static constexpr size_t kKinds = 3;
  static size_t index(CallKind kind) { return static_cast<size_t>(kind); }

  static Duration window(int64_t average_ns) {
    return Duration(std::clamp<int64_t>(2 * average_ns + kMinWindow.count(), kMinWindow.count(),
                                        kMaxWindow.count()));
  }

  // The longest average among the quick kinds with calls in flight.
  std::optional<int64_t> quick_average() const {
    std::optional<int64_t> out;
    for (size_t k = 0; k < kKinds; ++k) {
      if (in_flight_[k] == 0 || average_[k] >= kPollBelow.count()) continue;
      out = std::max(out.value_or(0), average_[k]);
    }
    return out;
  }

  std::array<uint64_t, kKinds> in_flight_{};
  std::array<int64_t, kKinds> average_{};  // nanoseconds
};

}  // namespace kv::js
