#include "service/maintenance.h"

#include <algorithm>
#include <atomic>

#include "service/queue_group.h"

namespace kv {

namespace {

constexpr const char* kCleanupFailed = "KV queue cleanup failed: ";
constexpr const char* kKeepaliveFailed = "KV queue running keepalive failed: ";
constexpr const char* kDequeueFailed = "KV queue dequeue failed: ";
constexpr const char* kNextReadyFailed = "KV queue_next_ready failed: ";
constexpr const char* kCollectExpiredFailed = "KV collect expired failed: ";

Maintenance::Instant wall_now() { return Maintenance::WallClock::now(); }

Maintenance::Instant from_epoch_ms(int64_t ms) {
  return Maintenance::Instant(std::chrono::duration_cast<Maintenance::WallClock::duration>(
      std::chrono::milliseconds(ms)));
}

// The storage error as a fatal maintenance failure.
template <class T>
Result<T, Maintenance::Fatal> or_fatal(const char* prefix, Result<T, StorageError> r) {
  if (!r.ok()) return Err{prefix + r.error().message()};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace

int64_t to_epoch_ms(Maintenance::Instant t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Maintenance::Maintenance() : rng_(Xoshiro256::from_os_random()) {}

double Maintenance::unit_random() {
  return static_cast<double>(rng_() >> 11) * 0x1.0p-53;
}

Maintenance::Duration Maintenance::jittered(Duration period) {
  return std::chrono::duration_cast<Duration>(period * (0.9 + 0.2 * unit_random()));
}

Maintenance::Instant Maintenance::next_poll(std::optional<int64_t> t_ms, Duration spread,
                                            Instant now) {
  Instant base = now + POLL_BOUND;
  // Clamped first, so that a far-off instant written by other software
  // cannot overflow the time type.
  if (t_ms && *t_ms < to_epoch_ms(base)) base = std::min(base, from_epoch_ms(*t_ms));
  // The spread keeps the future looks of several services on one file
  // apart; added to an instant that has already come, it would only hold
  // back a message or a removal that is due now.
  if (base <= now) return base;
  return base + std::chrono::duration_cast<Duration>(spread * unit_random());
}

Maintenance::Instant Maintenance::queue_poll(std::optional<int64_t> next_ready_ms, Instant now) {
  // A message that is already due makes the hand-out due now, not at its
  // due time, which may lie long past: the worker lets a timer that has
  // come wait behind requests only for a short while counted from its
  // deadline, and consumers whose requests are still arriving should be
  // served by the same hand-out.
  return std::max(next_poll(next_ready_ms, QUEUE_SPREAD, now), now);
}

namespace {
std::atomic<uint64_t> started_count{0};
}  // namespace

uint64_t Maintenance::TEST_started_count() { return started_count.load(); }

Result<void, Maintenance::Fatal> Maintenance::start(StorageEngine& backend) {
  started_count.fetch_add(1, std::memory_order_relaxed);
  const Instant now = wall_now();
  TRY_VOID(cleanup(backend, now));
  TRY(auto next_ready, or_fatal(kNextReadyFailed, backend.queue_next_ready(to_epoch_ms(wall_now()))));
  queue_deadline_ = queue_poll(next_ready, wall_now());
  keepalive_deadline_ = now + jittered(KEEPALIVE_PERIOD);
  return collect_expired_keys(backend);
}

Result<void, Maintenance::Fatal> Maintenance::cleanup(StorageEngine& backend, Instant now) {
  cleanup_deadline_ = now + jittered(CLEANUP_PERIOD);
  last_cleanup_ = now;
  TRY_VOID(or_fatal(kCleanupFailed, backend.queue_cleanup(to_epoch_ms(wall_now()))));
  return look_at_leases(backend);
}

Result<void, Maintenance::Fatal> Maintenance::look_at_leases(StorageEngine& backend) {
  // Part of the cleanup's work, and reported as such when it fails.
  TRY(auto deadline, or_fatal(kCleanupFailed, backend.queue_next_lease_deadline(to_epoch_ms(wall_now()))));
  const Instant now = wall_now();
  last_lease_look_ = now;
  lease_look_deadline_ = Instant::max();
  if (!deadline) return {};
  // A lease lapses at its deadline: the cleanup that takes it back comes
  // just after, and at least CLEANUP_MIN_GAP after the previous cleanup.
  const Instant at = std::max(next_poll(deadline, QUEUE_SPREAD, now), last_cleanup_ + CLEANUP_MIN_GAP);
  cleanup_deadline_ = std::min(cleanup_deadline_, at);
  return {};
}

Maintenance::Instant Maintenance::next_deadline(bool consumers_waiting) const {
  Instant t = std::min({cleanup_deadline_, keepalive_deadline_, expiry_deadline_, lease_look_deadline_});
  if (consumers_waiting) t = std::min(t, queue_deadline_);
  return t;
}

Result<void, Maintenance::Fatal> Maintenance::run_due(StorageEngine& backend,
                                                      QueueConsumers& consumers) {
  Instant now = wall_now();
  if (lease_look_deadline_ <= now) TRY_VOID(look_at_leases(backend));
  now = wall_now();
  if (cleanup_deadline_ <= now) TRY_VOID(cleanup(backend, now));
  now = wall_now();
  if (keepalive_deadline_ <= now) {
    keepalive_deadline_ = now + jittered(KEEPALIVE_PERIOD);
    TRY_VOID(or_fatal(kKeepaliveFailed, backend.queue_running_keepalive(to_epoch_ms(wall_now()))));
  }
  now = wall_now();
  if (!consumers.empty() && queue_deadline_ <= now) TRY_VOID(hand_out(backend, consumers, now));
  if (expiry_deadline_ <= wall_now()) TRY_VOID(collect_expired_keys(backend));
  return {};
}

Result<void, Maintenance::Fatal> Maintenance::hand_out(StorageEngine& backend,
                                                       QueueConsumers& consumers, Instant now) {
  // As many due messages as consumers wait (within the group bound and the
  // running limit) go out in one transaction, the earliest to the consumer
  // that has waited longest.
  HandOutGroup taken =
      dequeue_group(backend, to_epoch_ms(now), std::min(consumers.size(), kMaxHandOutGroup));
  for (DequeuedMessage& message : taken.messages) {
    consumers.hand_out(std::move(message));
  }
  if (taken.error) return Err{kDequeueFailed + taken.error->message()};
  if (!taken.messages.empty()) {
    paused_at_limit_ = false;
  } else if (running_room(backend) == 0) {
    // The reported instant is the due message that could not be taken.
    paused_at_limit_ = true;
    queue_deadline_ = next_poll(std::nullopt, QUEUE_SPREAD, wall_now());
    return {};
  }
  queue_deadline_ = queue_poll(taken.next_ready_ms, wall_now());
  return {};
}

Result<void, Maintenance::Fatal> Maintenance::queue_woken(StorageEngine& backend) {
  TRY(auto next_ready, or_fatal(kNextReadyFailed, backend.queue_next_ready(to_epoch_ms(wall_now()))));
  const Instant now = wall_now();
  const Instant next = queue_poll(next_ready, now);
  // A hand-out that was already due stays due from when it came: under a
  // stream of enqueues every commit wakes the queue, and moving the
  // deadline up to each wake-up would let the requests hold it back
  // without end.
  if (next > now || queue_deadline_ > now) queue_deadline_ = next;
  // The wake-up may come from another open taking messages: learn their
  // lease deadlines soon, though not at every wake-up of a busy queue.
  lease_look_deadline_ = std::min(lease_look_deadline_, std::max(now, last_lease_look_ + LEASE_LOOK_INTERVAL));
  return {};
}

void Maintenance::running_message_finished() {
  if (!paused_at_limit_) return;
  paused_at_limit_ = false;
  queue_deadline_ = wall_now();
}

Result<void, Maintenance::Fatal> Maintenance::collect_expired_keys(StorageEngine& backend) {
  TRY(auto next_expiry,
      or_fatal(kCollectExpiredFailed, backend.collect_expired(to_epoch_ms(wall_now()))));
  expiry_deadline_ = next_poll(next_expiry, EXPIRY_SPREAD, wall_now());
  return {};
}

void Maintenance::wrote(const AtomicWrite& write) {
  std::optional<int64_t> earliest;
  for (const Mutation& m : write.mutations) {
    if (m.expire_at && (!earliest || m.expire_at->ms < *earliest)) earliest = m.expire_at->ms;
  }
  if (!earliest || *earliest >= to_epoch_ms(expiry_deadline_)) return;
  expiry_deadline_ = std::min(expiry_deadline_, next_poll(earliest, EXPIRY_SPREAD, wall_now()));
}

}  // namespace kv
