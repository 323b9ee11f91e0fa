// Maintenance: the background upkeep a writable primary runs between
// requests: taking back lapsed leases (cleanup), renewing the leases of
// messages its consumers hold (keepalive), handing due messages to waiting
// consumers, and removing expired keys. Driven by four wall-clock
// deadlines, each with a random spread so that services on one file do not
// run in step.
//
// The cleanup runs once a minute and, sooner, at the earliest lease
// deadline of any running message (read after each cleanup, and again
// shortly after the queue was woken, since another open may have taken
// messages meanwhile): a message whose holder went away comes back soon
// after its lease lapses rather than at the next periodic cleanup.
//
// Owned by the worker loop and used on its thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "proto/interface.h"
#include "proto/result.h"
#include "service/queue_consumers.h"
#include "engine/storage_engine.h"
#include "engine/random.h"

namespace kv {

class Maintenance {
 public:
  using WallClock = std::chrono::system_clock;
  using Instant = WallClock::time_point;
  using Duration = std::chrono::microseconds;

  static constexpr Duration CLEANUP_PERIOD = std::chrono::seconds(60);
  static constexpr Duration KEEPALIVE_PERIOD = std::chrono::seconds(2);
  // Upper bound on the time between two looks at the queue or the expiry
  // index, before the spread is added.
  static constexpr Duration POLL_BOUND = std::chrono::seconds(60);
  static constexpr Duration QUEUE_SPREAD = std::chrono::milliseconds(100);
  static constexpr Duration EXPIRY_SPREAD = std::chrono::seconds(1);
  // After the queue was woken, the lease deadlines are read again within
  // this long (at most once per interval, however often it is woken).
  static constexpr Duration LEASE_LOOK_INTERVAL = std::chrono::seconds(1);
  // Two cleanups are at least this far apart, so that a lapsed lease that
  // a cleanup could not take back (the storage away) is not retried in a
  // tight loop.
  static constexpr Duration CLEANUP_MIN_GAP = std::chrono::milliseconds(500);

  // A failed maintenance operation ends the worker; its text is the
  // operation's prefix followed by the storage error's message.
  using Fatal = std::string;

  Maintenance();

  // Once, before the first request: cleanup, next ready message, expiry.
  // Test hook: how many maintenance loops this process has started.
  static uint64_t TEST_started_count();
  Result<void, Fatal> start(StorageEngine& backend);
  // The earliest deadline; the queue's counts only while consumers wait.
  Instant next_deadline(bool consumers_waiting) const;
  // Serves every deadline that has come, in the fixed order lease look,
  // cleanup, keepalive, queue hand-out (only while consumers wait), expiry.
  Result<void, Fatal> run_due(StorageEngine& backend, QueueConsumers& consumers);
  // The queue was woken (a local enqueue or put-back, or another
  // connection's commit): look at the next ready instant again.
  Result<void, Fatal> queue_woken(StorageEngine& backend);
  // A finish lowered the number of running messages: if hand-out was
  // paused at the limit, try again at once.
  void running_message_finished();
  // A committed write of this service: a key it stored with an expiry
  // instant earlier than the next expiry run moves that run forward, to
  // (shortly after) the instant.
  void wrote(const AtomicWrite& write);

  // p stretched or shrunk by up to 10 %.
  Duration jittered(Duration period);
  // `t_ms` when given and earlier than now + POLL_BOUND, else now +
  // POLL_BOUND; plus up to `spread` unless that instant has already come.
  Instant next_poll(std::optional<int64_t> t_ms, Duration spread, Instant now);

 private:
  Result<void, Fatal> hand_out(StorageEngine& backend, QueueConsumers& consumers, Instant now);
  // The next hand-out attempt for the earliest message in `queue` (none:
  // the queue is empty): next_poll with the queue's spread, and never
  // earlier than `now`.
  Instant queue_poll(std::optional<int64_t> next_ready_ms, Instant now);
  Result<void, Fatal> collect_expired_keys(StorageEngine& backend);
  // Runs the cleanup, then schedules the next one.
  Result<void, Fatal> cleanup(StorageEngine& backend, Instant now);
  // Reads the earliest lease deadline and moves the cleanup up to (shortly
  // after) it.
  Result<void, Fatal> look_at_leases(StorageEngine& backend);
  double unit_random();  // uniform in [0, 1)

  Xoshiro256 rng_;  // this thread's own, not the backend's
  Instant cleanup_deadline_{};
  Instant keepalive_deadline_{};
  Instant queue_deadline_{};
  Instant expiry_deadline_{};
  Instant lease_look_deadline_ = Instant::max();  // max: no look pending
  Instant last_lease_look_{};
  Instant last_cleanup_{};
  // Hand-out found the running-message limit reached with messages due:
  // it waits for a finish, a wake-up or the next poll rather than retrying
  // at every turn of the loop.
  bool paused_at_limit_ = false;
};

// Milliseconds since the Unix epoch, truncated.
int64_t to_epoch_ms(Maintenance::Instant t);

}  // namespace kv
