// Request conversion and its limits, and the building of result messages.
// Checks run in a fixed order and the first failure is the result, so a
// caller always learns the same reason for the same request.
#include "proto/convert.h"

#include <bit>
#include <cstdint>

namespace kv {
namespace {

// Limits; every one is inclusive (a size equal to it is accepted).
constexpr size_t kMaxReadKeySize = 2049;
// One byte less than the read limit, so a longest written key with one byte appended still fits as
// a range bound.
constexpr size_t kMaxWriteKeySize = 2048;
constexpr size_t kMaxValueSize = 65536;
constexpr size_t kMaxReadRanges = 10;
constexpr int64_t kMaxReadEntries = 1000;
constexpr size_t kMaxChecks = 10;
constexpr size_t kMaxMutations = 1000;  // mutations plus enqueues
// 819200 bytes, counted over check keys, mutation keys and values, payloads, undelivered keys and
// 4 bytes per backoff interval. The bounds of a sum are not counted.
constexpr size_t kMaxTotalWriteSize = 800 * 1024;
constexpr size_t kMaxUndeliveredKeys = 10;
constexpr size_t kMaxBackoffIntervals = 10;
constexpr uint32_t kMaxBackoffIntervalMs = 3600000;
// 2592000000 ms does not fit 32 bits, hence the LL on the first factor.
constexpr int64_t kMaxEnqueueDelayMs = 30LL * 24 * 3600 * 1000;

// Sets `kind` from the mutation's type and value, in place: building the
// variant in a temporary and copying it costs more than the rest of the
// conversion (wide loads of freshly written narrow stores).
Result<void, ConvertError> set_mutation_kind(const pb::Mutation& m, MutationKind* kind) {
  // Points into the alternative that the switch emplaces in `kind`, so nothing may emplace into
  // `kind` again before the value is written through it.
  KvValueView* value;
  switch (m.mutation_type) {
    case pb::MSet: value = &kind->emplace<MutationSet>().value; break;
    case pb::MSum: {
      MutationSum& sum = kind->emplace<MutationSum>();
      sum.sum_min = m.sum_min;
      sum.sum_max = m.sum_max;
      sum.sum_clamp = m.sum_clamp;
      value = &sum.value;
      break;
    }
    case pb::MMax: value = &kind->emplace<MutationMax>().value; break;
    case pb::MMin: value = &kind->emplace<MutationMin>().value; break;
    case pb::MSetSuffixVersionstampedKey:
      value = &kind->emplace<MutationSetSuffixVersionstampedKey>().value;
      break;
    // Returns before the value is looked at: a delete may come with no value, or with one whose
    // encoding would be refused elsewhere.
    case pb::MDelete: kind->emplace<MutationDelete>(); return {};
    default: return Err{ConvertError::InvalidMutationKind};
  }
  if (!m.value) return Err{ConvertError::InvalidMutationKind};
  // Also refuses a U64 whose data is not exactly 8 bytes.
  std::optional<KvValueView> v = kv_value_view_from_encoded(m.value->data, m.value->encoding);
  if (!v) return Err{ConvertError::DecodeError};
  *value = *v;
  return {};
}

// Adds the enqueue's counted bytes to `*total` while checking it. On an error `*total` may be left
// partly raised, which is harmless only because the caller then drops the whole write. The clock
// is read last, after the size and count checks have passed.
Result<Enqueue, ConvertError> convert_enqueue(const pb::Enqueue& e, Clock now, size_t* total) {
  if (e.payload.size() > kMaxValueSize) return Err{ConvertError::ValueTooLong};
  if (e.keys_if_undelivered.size() > kMaxUndeliveredKeys)
    return Err{ConvertError::TooManyQueueUndeliveredKeys};
  *total += e.payload.size();
  for (std::string_view key : e.keys_if_undelivered) {
    if (key.size() > kMaxWriteKeySize) return Err{ConvertError::KeyTooLong};
    *total += key.size();
  }
  if (e.backoff_schedule.size() > kMaxBackoffIntervals)
    return Err{ConvertError::TooManyQueueBackoffIntervals};
  for (uint32_t interval : e.backoff_schedule)
    if (interval > kMaxBackoffIntervalMs) return Err{ConvertError::QueueBackoffIntervalTooLarge};
  *total += 4 * e.backoff_schedule.size();

  if (e.deadline_ms < 0) return Err{ConvertError::InvalidMutationEnqueueDeadline};
  // deadline >= 0, so the difference overflows only for a clock far below
  // the epoch, and then it is far more than the allowed delay.
  int64_t delay;
  // The builtin returns true on overflow. With the clock at 1700000000000, a deadline of
  // 1702592000000 gives a delay of exactly 2592000000 and passes, and one millisecond more is
  // refused. A past deadline gives a negative delay and passes.
  if (__builtin_sub_overflow(e.deadline_ms, now().ms, &delay) || delay > kMaxEnqueueDelayMs)
    return Err{ConvertError::InvalidMutationEnqueueDeadline};

  Enqueue out;
  out.payload = e.payload;
  out.deadline = UtcTimestamp{e.deadline_ms};
  out.keys_if_undelivered = e.keys_if_undelivered;
  // An empty list leaves the field unset, so a schedule that is present has at least one interval.
  if (!e.backoff_schedule.empty()) out.backoff_schedule = e.backoff_schedule;
  return out;
}

// Result entries view the converted values; U64 views the integer's own
// bytes, the little-endian wire form (see kv_value_to_encoded).
pb::KvEntry entry_message(const KvEntry& e) {
  // `v.data` may point into `e.value`, so the entry is taken by reference; a copy made here would
  // leave the message viewing dead memory.
  EncodedValue v = kv_value_to_encoded(e.value);
  return pb::KvEntry{e.key, v.data, static_cast<int32_t>(v.encoding), e.versionstamp.view()};
}

}  // namespace

pb::KvEntry entry_message(std::string_view key, const KvValueView& value,
                          const Versionstamp& versionstamp) {
  EncodedValue v = kv_value_to_encoded(value);
  return pb::KvEntry{key, v.data, static_cast<int32_t>(v.encoding), versionstamp.view()};
}

std::string_view convert_error_text(ConvertError error) {
  switch (error) {
    case ConvertError::KeyTooLong: return "KeyTooLong";
    case ConvertError::ValueTooLong: return "ValueTooLong";
    case ConvertError::ReadRangeTooLarge: return "ReadRangeTooLarge";
    case ConvertError::AtomicWriteTooLarge: return "AtomicWriteTooLarge";
    case ConvertError::TooManyReadRanges: return "TooManyReadRanges";
    case ConvertError::TooManyWatchedKeys: return "TooManyWatchedKeys";
    case ConvertError::TooManyChecks: return "TooManyChecks";
    case ConvertError::TooManyMutations: return "TooManyMutations";
    case ConvertError::TooManyQueueUndeliveredKeys: return "TooManyQueueUndeliveredKeys";
    case ConvertError::TooManyQueueBackoffIntervals: return "TooManyQueueBackoffIntervals";
    case ConvertError::QueueBackoffIntervalTooLarge: return "QueueBackoffIntervalTooLarge";
    case ConvertError::InvalidReadRangeLimit: return "InvalidReadRangeLimit";
    case ConvertError::DecodeError: return "DecodeError";
    case ConvertError::InvalidVersionstamp: return "InvalidVersionstamp";
    case ConvertError::InvalidMutationKind: return "InvalidMutationKind";
    case ConvertError::InvalidMutationExpireAt: return "InvalidMutationExpireAt";
    case ConvertError::InvalidMutationEnqueueDeadline: return "InvalidMutationEnqueueDeadline";
  }
  // Reached only by a value outside the enum, as each enumerator returns above. A new one needs
  // its own case, or it is reported as "?".
  return "?";
}

Result<std::vector<ReadRange>, ConvertError> convert_snapshot_read(const pb::SnapshotRead& m) {
  if (m.ranges.size() > kMaxReadRanges) return Err{ConvertError::TooManyReadRanges};
  std::vector<ReadRange> out;
  out.reserve(m.ranges.size());
  // Ten limits of INT32_MAX add up to about 21 billion, which 32 bits could not hold.
  int64_t total = 0;
  for (const pb::ReadRange& r : m.ranges) {
    // Must come before the cast to uint32_t below, which would turn -5 into 4294967291.
    if (r.limit <= 0) return Err{ConvertError::InvalidReadRangeLimit};
    if (r.start.size() > kMaxReadKeySize) return Err{ConvertError::KeyTooLong};
    if (r.end.size() > kMaxReadKeySize) return Err{ConvertError::KeyTooLong};
    out.push_back(ReadRange{r.start, r.end, static_cast<uint32_t>(r.limit), r.reverse});
    total += r.limit;
  }
  // Tested after the loop, so a bad limit or key in a later range is reported in preference to the
  // sum.
  if (total > kMaxReadEntries) return Err{ConvertError::ReadRangeTooLarge};
  return out;
}

Result<AtomicWrite, ConvertError> convert_atomic_write(const pb::AtomicWrite& m, Clock now) {
  if (m.checks.size() > kMaxChecks) return Err{ConvertError::TooManyChecks};
  // Mutations and enqueues share one allowance: 998 and 2 pass, 999 and 2 do not.
  if (m.mutations.size() + m.enqueues.size() > kMaxMutations)
    return Err{ConvertError::TooManyMutations};

  AtomicWrite out;
  size_t total = 0;
  out.checks.reserve(m.checks.size());
  for (const pb::Check& c : m.checks) {
    if (c.key.size() > kMaxReadKeySize) return Err{ConvertError::KeyTooLong};
    Check check{c.key, std::nullopt};
    // A versionstamp is either 10 bytes or empty; empty leaves the check's versionstamp unset, and
    // another length is refused.
    if (c.versionstamp.size() == 10) {
      check.versionstamp.emplace();
      for (size_t i = 0; i < 10; ++i) check.versionstamp->bytes[i] = uint8_t(c.versionstamp[i]);
    } else if (!c.versionstamp.empty()) {
      return Err{ConvertError::InvalidVersionstamp};
    }
    total += c.key.size();
    out.checks.push_back(check);
  }

  out.mutations.reserve(m.mutations.size());
  for (const pb::Mutation& mu : m.mutations) {
    if (mu.key.size() > kMaxWriteKeySize) return Err{ConvertError::KeyTooLong};
    // Applies whatever the mutation type, so even a delete is refused for an overlong value that
    // it would ignore.
    if (mu.value && mu.value->data.size() > kMaxValueSize) return Err{ConvertError::ValueTooLong};
    Mutation& mutation = out.mutations.emplace_back();
    mutation.key = mu.key;
    TRY_VOID(set_mutation_kind(mu, &mutation.kind));
    // -1 and 0 both mean no expiry. Positive times are kept as they are, with no upper bound and
    // no comparison with the clock.
    if (mu.expire_at_ms < -1) return Err{ConvertError::InvalidMutationExpireAt};
    if (mu.expire_at_ms > 0) mutation.expire_at = UtcTimestamp{mu.expire_at_ms};
    total += mu.key.size() + (mu.value ? mu.value->data.size() : 0);
  }

  out.enqueues.reserve(m.enqueues.size());
  for (const pb::Enqueue& e : m.enqueues) {
    TRY(Enqueue enqueue, convert_enqueue(e, now, &total));
    out.enqueues.push_back(std::move(enqueue));
  }

  // Comes after all the per-item checks, so an oversized write with a bad item reports the item.
  if (total > kMaxTotalWriteSize) return Err{ConvertError::AtomicWriteTooLarge};
  return out;
}

pb::SnapshotReadOutput snapshot_read_output(const std::vector<ReadRangeOutput>& ranges) {
  pb::SnapshotReadOutput out;
  out.ranges.reserve(ranges.size());
  for (const ReadRangeOutput& r : ranges) {
    pb::ReadRangeOutput& range = out.ranges.emplace_back();
    range.values.reserve(r.entries.size());
    for (const KvEntry& e : r.entries) range.values.push_back(entry_message(e));
  }
  out.read_disabled = false;
  out.read_is_strongly_consistent = true;
  out.status = pb::SrSuccess;
  return out;
}

pb::AtomicWriteOutput atomic_write_output(const std::optional<WriteCommit>& commit) {
  pb::AtomicWriteOutput out;
  if (commit) {
    out.status = pb::AwSuccess;
    out.versionstamp = commit->versionstamp.view();
  } else {
    out.status = pb::AwCheckFailure;
  }
  return out;
}

pb::WatchOutput watch_output(const std::vector<WatchKeyState>& keys) {
  pb::WatchOutput out;
  out.status = 1;
  out.keys.reserve(keys.size());
  // One output per state, in the same order, so results can be matched to keys by position. A
  // changed key without an entry sets `changed` and leaves `entry` unset.
  for (const WatchKeyState& state : keys) {
    pb::WatchKeyOutput& key = out.keys.emplace_back();
    if (const auto* changed = std::get_if<WatchKeyChanged>(&state)) {
      key.changed = true;
      if (changed->entry) key.entry = entry_message(*changed->entry);
    }
  }
  return out;
}

}  // namespace kv
