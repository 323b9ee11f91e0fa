// AnswerDeadline: how long one engine waits for a member's answer before
// it gives the request up and asks a live member instead.
//
// A member cut off from a leader that died holds requests until etcd's own
// request timeout (seconds), while a new leader is elected in about a
// second. Waiting a bounded multiple of the measured round trip (never
// less than kAnswerFloor) lets a commit be settled through its marker, and
// a read or a hand-out be sent elsewhere, soon after the new leader is
// there. Each wait given up in a row doubles the next one (up to the
// client's own limit) after every kMissesPerDoubling waits given up in a
// row, so that a request that is merely slow (a large write on a loaded
// machine) still gets the time it needs, while the waits across an
// election (several members tried, each silent) stay short.
//
// Thread-safety: none; one engine's thread.
#pragma once

#include <chrono>

namespace kv::etcd {

// Well above a healthy request's time on a loaded machine (a few ms on
// loopback, up to a few hundred ms on a machine with twice as many busy
// threads as cores), below an election (1 to 2 s).
inline constexpr std::chrono::milliseconds kAnswerFloor{400};
// The wait is this many times the smoothed round trip, if that is longer.
inline constexpr int kAnswerRoundTrips = 20;
inline constexpr int kMissesPerDoubling = 3;

class AnswerDeadline {
 public:
  explicit AnswerDeadline(std::chrono::milliseconds ceiling) : ceiling_(ceiling) {}

  // The wait for the next request's answer.
  std::chrono::milliseconds wait() const;
  // An answer came after `took`.
  void answered(std::chrono::steady_clock::duration took);
  // A wait ran out without an answer.
  void gave_up() {
    if (missed_ < 8 * kMissesPerDoubling) ++missed_;
  }

 private:
  std::chrono::milliseconds ceiling_;
  double smoothed_us_ = 0;  // 0: nothing measured yet
  int missed_ = 0;
};

}  // namespace kv::etcd
