#include "src/poll_pacing.h"

#include <gtest/gtest.h>

namespace kv::js {
namespace {

using std::chrono::microseconds;

// Settles the averages: `n` calls of `kind` that each took `took`.
void run_calls(PollPacing& p, CallKind kind, microseconds took, int n = 32) {
  for (int i = 0; i < n; ++i) {
    p.started(kind);
    p.finished(kind, took);
  }
}

TEST(PollPacing, QuickCallsPollForTwiceTheirAveragePlusTheMinimum) {
  PollPacing p;
  EXPECT_EQ(p.started(CallKind::Read), PollPacing::kMinWindow);  // nothing known yet: quick
  EXPECT_TRUE(p.quick_in_flight());
  EXPECT_FALSE(p.finished(CallKind::Read, microseconds(20)));  // nothing left in flight
  EXPECT_FALSE(p.quick_in_flight());

  run_calls(p, CallKind::Read, microseconds(20));
  const auto window = p.started(CallKind::Read);
  ASSERT_TRUE(window);
  EXPECT_GT(*window, PollPacing::kMinWindow + microseconds(30));
  EXPECT_LE(*window, PollPacing::kMinWindow + microseconds(40));
}

TEST(PollPacing, SlowWritesInFlightAloneAreWaitedForBySleeping) {
  PollPacing p;
  run_calls(p, CallKind::Write, microseconds(2000));
  run_calls(p, CallKind::Read, microseconds(20));

  EXPECT_FALSE(p.started(CallKind::Write));
  EXPECT_FALSE(p.quick_in_flight());

  // A read beside the write polls, and stops with it although the write
  // is still in flight.
  EXPECT_TRUE(p.started(CallKind::Read));
  EXPECT_TRUE(p.quick_in_flight());
  EXPECT_FALSE(p.finished(CallKind::Read, microseconds(20)));
  EXPECT_FALSE(p.quick_in_flight());
  EXPECT_FALSE(p.finished(CallKind::Write, microseconds(2000)));
}

TEST(PollPacing, SlowWritesDoNotStopThePollingForReadsBesideThem) {
  PollPacing p;
  run_calls(p, CallKind::Read, microseconds(20));
  for (int i = 0; i < 8; ++i) p.started(CallKind::Write);
  p.started(CallKind::Read);
  p.started(CallKind::Read);
  for (int i = 0; i < 8; ++i) p.finished(CallKind::Write, microseconds(2000));
  // One read still in flight: its window goes on.
  EXPECT_TRUE(p.finished(CallKind::Read, microseconds(20)));
  EXPECT_TRUE(p.quick_in_flight());
}

TEST(PollPacing, OneStallDoesNotSwitchTheKindsPollingOff) {
  PollPacing p;
  run_calls(p, CallKind::Read, microseconds(10));
  run_calls(p, CallKind::Read, microseconds(50000), 1);  // counted as the longest window at most
  EXPECT_TRUE(p.started(CallKind::Read));
  // Calls that stay slow do switch it off.
  run_calls(p, CallKind::Other, microseconds(50000));
  EXPECT_FALSE(p.started(CallKind::Other));
}

}  // namespace
}  // namespace kv::js
