/*
 * Checks the two pure timing helpers of Maintenance, jittered and next_poll, against ranges
 * instead of exact values, since the generator is seeded from the OS and each run draws other
 * numbers; no backend is needed.
 */
#include "service/maintenance.h"

#include <gtest/gtest.h>

#include <limits>

namespace kv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Maintenance, PeriodsAreStretchedOrShrunkByAtMostTenPercent) {
  Maintenance m;
  for (int i = 0; i < 1000; ++i) {
    const auto cleanup = m.jittered(Maintenance::CLEANUP_PERIOD);
    EXPECT_GE(cleanup, seconds(54));
    // The upper bound is strict because the random factor is 0.9 + 0.2 * u with u below 1: 60 s
    // gives 54 s up to just under 66 s.
    EXPECT_LT(cleanup, seconds(66));
    const auto keepalive = m.jittered(Maintenance::KEEPALIVE_PERIOD);
    EXPECT_GE(keepalive, milliseconds(1800));
    EXPECT_LT(keepalive, milliseconds(2200));
  }
}

TEST(Maintenance, PollsComeAtTheGivenInstantOrWithinAMinutePlusTheirSpreadAndDueOnesAtOnce) {
  Maintenance m;
  const auto now = Maintenance::WallClock::now();
  // Floored to whole milliseconds, so limits derived from it can lie up to 1 ms before the same
  // offset from `now`.
  const int64_t now_ms = to_epoch_ms(now);
  struct Case {
    std::optional<int64_t> t_ms;
    Maintenance::Instant low;  // inclusive; the high end is low + spread
    bool spread = true;        // false: exactly `low`
  };
  const auto at = [](int64_t ms) { return Maintenance::Instant(milliseconds(ms)); };
  const Case cases[] = {
      {std::nullopt, now + seconds(60)},                       // nothing known: a minute
      {now_ms - 5000, at(now_ms - 5000), false},               // already due: no spread
      {now_ms + 2000, at(now_ms + 2000)},                      // soon
      {now_ms + 600000, now + seconds(60)},                    // far: clamped
      {std::numeric_limits<int64_t>::max(), now + seconds(60)},  // beyond the time type
  };
  for (const Case& c : cases) {
    for (const auto spread : {Maintenance::QUEUE_SPREAD, Maintenance::EXPIRY_SPREAD}) {
      const auto t = m.next_poll(c.t_ms, spread, now);
      EXPECT_GE(t, c.low) << (c.t_ms ? *c.t_ms : -1);
      // Without a spread, `low` inclusive and one millisecond exclusive pin the result to the
      // given millisecond.
      EXPECT_LT(t, c.spread ? c.low + spread : c.low + milliseconds(1)) << (c.t_ms ? *c.t_ms : -1);
    }
  }
}

}  // namespace
}  // namespace kv
