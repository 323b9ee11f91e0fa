/*
 * Applies one atomic write to a WriteTarget and tells a ChangeNotifier about committed batches.
 * checks_hold only reads; apply_effects raises the version first, since that version goes into
 * each stored value and into versionstamped keys, then runs mutations before enqueues. An error
 * returns at once, with the earlier effects still in the target. announce_commits works purely
 * from the batch's writes and their entries.
 */
#include "engine/write_rules.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <variant>

#include "engine/queue_json.h"
#include "engine/random.h"

namespace kv {

namespace {

int64_t expiration_ms(const Mutation& m) { return m.expire_at ? m.expire_at->ms : kNoExpiry; }

Result<void, StorageError> apply_mutation(WriteTarget& target, const Mutation& m, uint64_t version,
                                          const Versionstamp& versionstamp) {
  struct Visitor {
    WriteTarget& target;
    const Mutation& m;
    uint64_t version;
    const Versionstamp& versionstamp;

    Result<void, StorageError> computed(Result<KvValue, StorageError> value) {
      if (!value.ok()) return Err{std::move(value).error()};
      // Results of sum, min and max are stored with no expiry; the mutation's own expire_at is not
      // passed on here.
      return target.put(m.key, kv_value_to_encoded(value.value()), version, kNoExpiry);
    }
    Result<void, StorageError> operator()(const MutationSet& set) {
      return target.put(m.key, kv_value_to_encoded(set.value), version, expiration_ms(m));
    }
    Result<void, StorageError> operator()(const MutationDelete&) { return target.remove(m.key); }
    Result<void, StorageError> operator()(const MutationSetSuffixVersionstampedKey& set) {
      // The key is built from the same versionstamp that apply_effects returns.
      return target.put(versionstamped_key(m.key, versionstamp), kv_value_to_encoded(set.value), version,
                        expiration_ms(m));
    }
    Result<void, StorageError> operator()(const MutationSum& sum) {
      // Read at the moment this mutation runs, so a second sum on the same key in one write starts
      // from the first one's result.
      TRY(std::optional<StoredValue> stored, target.stored_value(m.key));
      return computed(summed_value(sum, stored));
    }
    Result<void, StorageError> operator()(const MutationMin& min) {
      // The bool passed below picks the direction: true keeps the minimum, false the maximum.
      TRY(std::optional<StoredValue> stored, target.stored_value(m.key));
      return computed(min_max_value(min.value, true, stored));
    }
    Result<void, StorageError> operator()(const MutationMax& max) {
      TRY(std::optional<StoredValue> stored, target.stored_value(m.key));
      return computed(min_max_value(max.value, false, stored));
    }
  };
  return std::visit(Visitor{target, m, version, versionstamp}, m.kind);
}

Result<void, StorageError> enqueue(WriteTarget& target, const Enqueue& e, RandomFill id_random) {
  std::array<uint8_t, 16> id_bytes;
  // Drawing the id first means a failed random source ends the write before the target sees this
  // message.
  if (!id_random(id_bytes)) {
    return Err{StorageError::generic(
        "Error", "Failed to generate a queue message id: the operating system's random source failed",
        {std::strerror(errno)})};
  }
  // The default applies only when no schedule is given; one that is present but empty is passed on
  // empty. The span borrows its numbers, so they must outlive the call.
  const std::span<const uint32_t> schedule =
      e.backoff_schedule ? std::span<const uint32_t>(*e.backoff_schedule)
                         : std::span<const uint32_t>(DEFAULT_BACKOFF_SCHEDULE);
  return target.enqueue(e, format_uuid_v4(id_bytes), schedule);
}

}  // namespace

Result<bool, StorageError> checks_hold(WriteTarget& target, std::span<const Check> checks) {
  for (const Check& check : checks) {
    TRY(std::optional<uint64_t> stored, target.stored_version(check.key));
    // A mismatch answers false rather than an error, so callers can tell a conflict from a storage
    // failure. With no checks the answer is true.
    if (!stored) {
      if (check.versionstamp) return false;
    } else if (!check.versionstamp || *check.versionstamp != Versionstamp::from_version(*stored)) {
      return false;
    }
  }
  return true;
}

Result<Versionstamp, StorageError> apply_effects(WriteTarget& target, const AtomicWrite& write, uint64_t step,
                                                 RandomFill id_random) {
  TRY(uint64_t version, target.raise_version(step));
  const Versionstamp versionstamp = Versionstamp::from_version(version);
  for (const Mutation& m : write.mutations) TRY_VOID(apply_mutation(target, m, version, versionstamp));
  for (const Enqueue& e : write.enqueues) TRY_VOID(enqueue(target, e, id_random));
  return versionstamp;
}

std::vector<WriteEntry> refused_writes(size_t count) {
  std::vector<WriteEntry> entries;
  entries.reserve(count);
  for (size_t i = 0; i < count; ++i) entries.emplace_back(Err{StorageError::write_disabled()});
  return entries;
}

void announce_commits(ChangeNotifier* notifier, std::span<const AtomicWrite> writes,
                      std::span<const WriteEntry> entries) {
  if (notifier == nullptr) return;
  // An entry can be ok and still hold no versionstamp, which does not count as committed; the last
  // loop dereferences that versionstamp. Entries are matched to writes by index, so there must be
  // at least as many.
  auto committed = [&](size_t i) { return entries[i].ok() && entries[i].value(); };
  for (size_t i = 0; i < writes.size(); ++i) {
    if (committed(i) && !writes[i].enqueues.empty()) {
      notifier->dequeue_signal().notify_one();
      break;
    }
  }
  for (size_t i = 0; i < writes.size(); ++i) {
    if (!committed(i)) continue;
    for (const Mutation& m : writes[i].mutations) notifier->notify_key_changed(m.key, *entries[i].value());
  }
}

}  // namespace kv
