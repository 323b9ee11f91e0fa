// The etcd engine's expiry and queue operations (etcd/DESIGN.md).

#include <algorithm>
#include <utility>

#include "etcd/base64.h"
#include "etcd/engine.h"
#include "etcd/engine_parts.h"

namespace kv::etcd {

// --- expiry ------------------------------------------------------------------

Result<std::optional<int64_t>, StorageError> EtcdEngine::collect_expired(int64_t now_ms) {
  // A read-only open removes nothing, so it has no instant to come back at either.
  if (readonly_) return std::optional<int64_t>();
  constexpr int64_t kBatch = 500;
  // Each round deletes the up to 500 due index entries it read, so the next round's range starts
  // with what is left. The limit of 100 rounds bounds a call that keeps losing to other commits.
  // Entries still due after that show up in the closing read as an instant at or before now_ms.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto due = timed_call("/v3/kv/range", range_request(layout_.expiry_begin(), layout_.expiry_due_end(now_ms),
                                                          kBatch, false, 0, true));
    if (!due.ok()) return std::optional<int64_t>(add_ms(now_ms, kUpkeepRetryMs));
    const auto entries = kvs_of(due.value());
    if (entries.empty()) break;
    std::vector<std::string> keys;
    std::vector<std::pair<int64_t, std::string>> index;
    for (const Kv& kv : entries) {
      const auto parsed = layout_.parse_expiry(kv.key);
      if (!parsed) continue;
      index.emplace_back(parsed->first, std::string(parsed->second));
      keys.emplace_back(parsed->second);
    }
    auto read = read_state(keys);
    if (!read.ok()) return std::optional<int64_t>(add_ms(now_ms, kUpkeepRetryMs));
    const ReadState& state = read.value();
    std::vector<std::string> removed;
    std::vector<Json> ops;
    // Every index entry read is deleted, including one that does not parse or whose key has since
    // moved to another instant. Left in place, it would head the range again in the next round.
    for (const Kv& kv : entries) ops.push_back(delete_op(kv.key));
    for (const auto& [at, key] : index) {
      const auto it = state.records.find(key);
      // A key written again since carries another instant (or none).
      if (it == state.records.end() || it->second.view.expire_ms != at) continue;
      if (std::find(removed.begin(), removed.end(), key) != removed.end()) continue;
      removed.push_back(key);
      ops.push_back(delete_op(layout_.data(key)));
    }
    // The version moves only when a record is really removed. The meta key is written either way,
    // which raises its modification revision and so fails a concurrent transaction that compares
    // on the older one.
    const uint64_t version = state.version + (removed.empty() ? 0 : 1);
    // A full batch can bring 500 index deletes and 500 data deletes, far more than one list may
    // hold. One of the top list's 120 places is reserved for the put of the meta key that follows.
    std::vector<Json> top = nest(std::move(ops), 1);
    top.push_back(put_op(layout_.meta(), std::to_string(version)));
    // Which records to delete was decided from what read_state saw. Without this compare, a key
    // written again with a later expiry after that read could be deleted along with its new value.
    const Json txn = {{"compare", Json::array({mod_equals(layout_.meta(), state.meta_mod)})},
                      {"success", std::move(top)}};
    auto sent = timed_call("/v3/kv/txn", txn);
    if (!sent.ok()) return std::optional<int64_t>(add_ms(now_ms, kUpkeepRetryMs));
    if (!sent->value("succeeded", false)) continue;  // a commit came between: look again
    after_commit(revision_of(sent.value()));
    if (feed_) feed_->own_commit(revision_of(sent.value()));
    if (notifier_ && !removed.empty()) {
      const Versionstamp vs = Versionstamp::from_version(version);
      for (const std::string& key : removed) notifier_->notify_key_changed(key, vs);
    }
    // A page that was not full held the last of the due entries; a full one may have more behind
    // it.
    if (static_cast<int64_t>(entries.size()) < kBatch) break;
  }
  // Index keys sort by instant, so the first key left, read with limit 1, carries the earliest
  // expiry to come.
  auto next = timed_call("/v3/kv/range",
                           range_request(layout_.expiry_begin(), layout_.expiry_end(), 1, false, 0, true));
  if (!next.ok()) return std::optional<int64_t>(add_ms(now_ms, kUpkeepRetryMs));
  const auto first = kvs_of(next.value());
  if (first.empty()) return std::optional<int64_t>();
  const auto parsed = layout_.parse_expiry(first.front().key);
  if (!parsed) return std::optional<int64_t>();
  return std::optional<int64_t>(parsed->first);
}

// --- queue -------------------------------------------------------------------

Result<std::optional<int64_t>, StorageError> EtcdEngine::next_queued() {
  // The due instant is part of the key and the keys sort by it, so one key without its value is
  // enough.
  TRY(Json answer, read_call("/v3/kv/range",
                             range_request(layout_.queue_begin(), layout_.queue_end(), 1, false, 0, true)));
  const auto first = kvs_of(answer);
  if (first.empty()) return std::optional<int64_t>();
  const auto parsed = layout_.parse_queued(first.front().key);
  if (!parsed) return std::optional<int64_t>();
  return std::optional<int64_t>(parsed->first);
}

Result<std::optional<int64_t>, StorageError> EtcdEngine::queue_next_ready(int64_t now_ms) {
  auto next = next_queued();
  // Upkeep goes on while the cluster is away: look again soon.
  if (!next.ok()) return std::optional<int64_t>(add_ms(now_ms, kUpkeepRetryMs));
  return next;
}

// Looks only at what this engine holds in memory, without a call to the cluster. A message that
// another open took back is skipped, since renewing it is no longer possible.
std::optional<int64_t> EtcdEngine::earliest_running_deadline() const {
  std::optional<int64_t> earliest;
  for (const auto& [id, held] : held_) {
    if (held.renewable && (!earliest || held.deadline_ms < *earliest)) earliest = held.deadline_ms;
  }
  return earliest;
}

// Covers the running messages of every open on this database, not just those in held_. Running
// keys sort by id rather than by deadline, so the records have to be read and compared one by one.
Result<std::optional<int64_t>, StorageError> EtcdEngine::queue_next_lease_deadline(int64_t now_ms) {
  auto answer = client_.call("/v3/kv/range", range_request(layout_.running_begin(), layout_.running_end(), 1000));
  // Looked at again a lease period on: a cluster that is away would
  // otherwise hold the worker in failing calls at every turn.
  if (!answer.ok()) return std::optional<int64_t>(add_ms(now_ms, QUEUE_LEASE_MS));
  std::optional<int64_t> earliest;
  for (const Kv& kv : kvs_of(answer.value())) {
    const auto message = parse_message(kv.value);
    if (message && (!earliest || message->deadline < *earliest)) earliest = message->deadline;
  }
  return earliest;
}

Result<QueueDequeueBatch, StorageError> EtcdEngine::queue_dequeue_batched(int64_t now_ms, size_t max_messages) {
  QueueDequeueBatch out;
  // Ends the call without an error. It returns whatever is already in out, so messages handed out
  // before a later call failed still reach the caller.
  const auto retry_later = [&] {
    out.next_ready_ms = add_ms(now_ms, kUpkeepRetryMs);
    return out;
  };
  if (readonly_) return Err{StorageError::write_disabled()};
  // Each message costs two operations, a delete and a put, so at most 60 fit the 120 of one
  // transaction. With no room for running messages the loop is skipped and only the next due
  // instant is answered.
  const size_t wanted = std::min({max_messages, running_room(*this), kMaxOps / 2});
  for (int attempt = 0; wanted > 0 && attempt < 100; ++attempt) {
    auto due = timed_call("/v3/kv/range", range_request(layout_.queue_begin(), layout_.queue_due_end(now_ms),
                                                          static_cast<int64_t>(wanted)));
    if (!due.ok()) return retry_later();
    const auto messages = kvs_of(due.value());
    if (messages.empty()) break;
    Json compare = Json::array();
    Json success = Json::array();
    std::vector<std::pair<std::string, Json>> taken;
    const Kv* first = nullptr;  // the queued entry of taken.front()
    for (const Kv& kv : messages) {
      const auto parsed = layout_.parse_queued(kv.key);
      Json record = Json::parse(kv.value, nullptr, false);
      if (!parsed || record.is_discarded()) continue;
      // The running record is the queued one plus a lease end and a holder mark. Payload, schedule
      // and fallback keys stay in it, so requeue can put the message back from this record alone.
      record["d"] = std::to_string(add_ms(now_ms, QUEUE_LEASE_MS));
      record["h"] = holder_;
      const std::string id(parsed->second);
      // Two opens may read the same entry, but only one finds it unchanged. If any compare fails,
      // the whole transaction does nothing and the loop reads the queue again.
      compare.push_back(mod_equals(kv.key, kv.mod_revision));
      success.push_back(delete_op(kv.key));
      success.push_back(put_op(layout_.running(id), record.dump()));
      if (!first) first = &kv;
      taken.emplace_back(id, std::move(record));
    }
    auto sent = timed_call("/v3/kv/txn", Json{{"compare", std::move(compare)}, {"success", std::move(success)}});
    int64_t revision = 0;
    if (sent.ok()) {
      if (!sent->value("succeeded", false)) continue;  // another open took one first
      // first is set exactly when taken has an entry, so it also guards the taken.front() calls
      // below.
      revision = revision_of(sent.value());
    } else if (sent.error().outcome_unknown() && first) {
      // Whether the hand-out happened is settled now, so that its messages
      // are not left running with nobody holding them.
      auto settled = settle_hand_out(first->key, first->mod_revision, layout_.running(taken.front().first),
                                     taken.front().second.dump());
      if (!settled.ok()) return retry_later();  // the cleanup takes them back once their lease lapses
      if (!settled.value()) continue;           // it never will: try again
      revision = *settled.value();
    } else {
      return retry_later();
    }
    for (auto& [id, record] : taken) {
      auto payload = base64_decode(record.value("p", std::string()));
      // All puts of one etcd transaction get that transaction's revision, so one number serves
      // every message taken. Keepalive compares on it to tell whether the running key is still the
      // one written here.
      held_[id] = Held{record, revision, add_ms(now_ms, QUEUE_LEASE_MS)};
      out.messages.push_back(
          DequeuedMessage{id, payload.value_or(std::string()), add_ms(now_ms, QUEUE_LEASE_MS)});
    }
    break;
  }
  auto next = next_queued();
  if (!next.ok()) return retry_later();
  out.next_ready_ms = next.value();
  return out;
}

// A hand-out moves every message it takes in one transaction guarded by
// their revisions, so its first message tells: its running key holding
// exactly the record written (this engine's holder mark included) means it
// happened; its queued key unchanged is fenced by writing it again, after
// which the lost transaction can never apply; anything else means another
// open took the message, so this hand-out did not happen.
Result<std::optional<int64_t>, StorageError> EtcdEngine::settle_hand_out(const std::string& queued_key,
                                                                         int64_t queued_mod,
                                                                         const std::string& running_key,
                                                                         const std::string& running_record) {
  const auto deadline = Clock::now() + kBudget;
  // The first look happens at once; the deadline and the pause apply only from the second look on.
  for (int look = 0;; ++look) {
    if (look > 0) {
      if (Clock::now() >= deadline) return Err{storage_error("the outcome of a queue hand-out is unknown")};
      pause_briefly(look);
    }
    // Both keys are read in one transaction and so at one revision. Two separate reads could miss
    // a message that moves from queued to running between them.
    auto seen = timed_call("/v3/kv/txn", Json{{"success",
                                               {range_op(range_request(queued_key, {})),
                                                range_op(range_request(running_key, {}))}}});
    if (!seen.ok()) continue;
    const auto running = kvs_of(txn_range(seen.value(), 1));
    if (!running.empty() && running.front().value == running_record) {
      return std::optional<int64_t>(running.front().mod_revision);
    }
    const auto queued = kvs_of(txn_range(seen.value(), 0));
    if (queued.empty() || queued.front().mod_revision != queued_mod) return std::optional<int64_t>();
    // Writing the same value again changes nothing but the modification revision. If the entry was
    // at revision 40 and the fence moves it to 57, the lost transaction's compare with 40 can no
    // longer hold. Should the fence's own answer be lost, the next look finds the changed revision
    // and ends there.
    auto fence = timed_call("/v3/kv/txn", Json{{"compare", Json::array({mod_equals(queued_key, queued_mod)})},
                                               {"success", {put_op(queued_key, queued.front().value)}}});
    if (fence.ok() && fence->value("succeeded", false)) return std::optional<int64_t>();
  }
}

// Takes a running message off its holder and answers whether it went back into the queue. It
// answers false when the running key is gone, or when no delays are left and the message is given
// up. Used both for a failed finish and for a lapsed lease.
Result<bool, StorageError> EtcdEngine::requeue(std::string_view id, int64_t now_ms) {
  const std::string running_key = layout_.running(id);
  const auto start = Clock::now();
  // Once a put-back may have happened unseen, an error would be a guess:
  // look for longer (a put-back repeated does nothing, by its compare).
  auto deadline = start + kBudget;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (Clock::now() >= deadline) return Err{storage_error("etcd cluster (" + client_.endpoint_list() + ") did not take a finish")};
      pause_briefly(attempt);
    }
    // The meta key is read together with the message because giving up writes data keys, which
    // needs the current version. Each attempt reads both again, so its compares are built on fresh
    // revisions.
    auto seen = timed_call("/v3/kv/txn", Json{{"success",
                                                 {range_op(range_request(layout_.meta(), {})),
                                                  range_op(range_request(running_key, {}))}}});
    if (!seen.ok()) continue;
    const auto running = kvs_of(txn_range(seen.value(), 1));
    if (running.empty()) return false;  // finished or taken back meanwhile
    const auto message = parse_message(running.front().value);
    if (!message) return Err{StorageError::generic("TypeError", "malformed queue message in etcd")};
    Json compare = Json::array({mod_equals(running_key, running.front().mod_revision)});
    Json success = Json::array({delete_op(running_key)});
    const bool again = !message->schedule.empty();
    if (again) {
      // The first delay is used up and the rest travel on. With delays of 1000 and 5000 ms, a
      // failure at 10000 queues the message for 11000 with only 5000 left; after two more failures
      // it is given up.
      const std::vector<uint64_t> rest(message->schedule.begin() + 1, message->schedule.end());
      success.push_back(put_op(layout_.queued(add_ms(now_ms, static_cast<int64_t>(message->schedule.front())), id),
                               message_record(message->payload, rest, message->keys).dump()));
    } else if (!message->keys.empty()) {
      // Given up: the payload goes under each fallback key, as a commit.
      const auto meta = kvs_of(txn_range(seen.value(), 0));
      const int64_t meta_mod = meta.empty() ? 0 : meta.front().mod_revision;
      // The step is 1 to 9, so the version always rises: from 40, a draw of 13 gives 40 + 1 + 4 =
      // 45. A database without a meta key starts from 0, and the compare with revision 0 then
      // requires it to be still absent.
      const uint64_t version = (meta.empty() ? 0 : parse_version(meta.front().value)) + 1 + rng_() % 9;
      compare.push_back(mod_equals(layout_.meta(), meta_mod));
      // etcd refuses a transaction that puts the same key twice, so a fallback key listed twice
      // must be written once.
      std::vector<std::string> distinct = message->keys;
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      for (const std::string& key : distinct) {
        success.push_back(put_op(layout_.data(key),
                                 encode_record(static_cast<int64_t>(ValueEncoding::V8), version, kNoExpiry,
                                               message->payload)));
      }
      success.push_back(put_op(layout_.meta(), std::to_string(version)));
    }
    auto sent = timed_call("/v3/kv/txn", Json{{"compare", std::move(compare)}, {"success", std::move(success)}});
    // Sent again after a lost answer, the compare on the running key keeps
    // it from being applied twice.
    if (!sent.ok() && sent.error().outcome_unknown()) deadline = start + kResolveBudget;
    if (!sent.ok() || !sent->value("succeeded", false)) continue;
    after_commit(revision_of(sent.value()));
    return again;
  }
}

Result<void, StorageError> EtcdEngine::queue_finish(std::string_view id, bool success, int64_t now_ms) {
  if (readonly_) return Err{StorageError::write_disabled()};
  const std::string key(id);
  // Forgotten before any call, so keepalive stops renewing the message even if the finish fails.
  // Its lease then lapses and a cleanup can take it back.
  held_.erase(key);
  if (success) {
    // Deleting a key that is already gone changes nothing, so this call may be repeated after a
    // lost answer.
    TRY(Json answer, repeatable_write_call("/v3/kv/deleterange", Json{{"key", base64_encode(layout_.running(id))}}));
    (void)answer;
    return {};
  }
  TRY(bool requeued, requeue(id, now_ms));
  if (requeued && notifier_) notifier_->dequeue_signal().notify_one();
  return {};
}

// Finishes the messages one after another, each with its own calls, so a failure neither stops nor
// undoes the others. The result at each position belongs to the finish at the same position.
std::vector<FinishEntry> EtcdEngine::queue_finish_batched(std::span<const QueueFinish> finishes, int64_t now_ms,
                                                          bool* transaction_failed) {
  if (transaction_failed) *transaction_failed = false;
  std::vector<FinishEntry> entries;
  entries.reserve(finishes.size());
  for (const QueueFinish& f : finishes) entries.push_back(queue_finish(f.id, f.success, now_ms));
  return entries;
}

Result<void, StorageError> EtcdEngine::queue_running_keepalive(int64_t now_ms) {
  const int64_t deadline_ms = add_ms(now_ms, QUEUE_LEASE_MS);
  const std::string deadline = std::to_string(deadline_ms);
  for (auto& [id, held] : held_) {
    if (!held.renewable) continue;
    held.record["d"] = deadline;
    const std::string key = layout_.running(id);
    // One transaction per message, so one that was taken back does not keep the others from being
    // renewed.
    auto sent = timed_call("/v3/kv/txn", Json{{"compare", Json::array({mod_equals(key, held.mod_revision)})},
                                                {"success", {put_op(key, held.record.dump())}}});
    // Best effort: a message not renewed in time is taken back and
    // delivered again, as for a holder that went away.
    if (!sent.ok()) continue;
    if (sent->value("succeeded", false)) {
      // The next renewal compares on this revision; with the old one it would fail and the message
      // would count as taken back.
      held.mod_revision = revision_of(sent.value());
      held.deadline_ms = deadline_ms;
    } else {
      // The entry stays in held_ until queue_finish erases it, but is no longer renewed or counted
      // in earliest_running_deadline.
      held.renewable = false;  // taken back by another open
    }
  }
  return {};
}

// Puts back messages whose lease has ended, whichever open held them. A deadline equal to now_ms
// counts as ended.
Result<void, StorageError> EtcdEngine::queue_cleanup(int64_t now_ms) {
  auto answer = timed_call("/v3/kv/range", range_request(layout_.running_begin(), layout_.running_end(), 1000));
  if (!answer.ok()) return {};  // best effort: the next cleanup looks again
  for (const Kv& kv : kvs_of(answer.value())) {
    const auto message = parse_message(kv.value);
    if (!message || message->deadline > now_ms) continue;
    const std::string id = kv.key.substr(layout_.running_begin().size());
    auto requeued = requeue(id, now_ms);
    // Whatever this pass did not reach keeps its running key and is found again by a later
    // cleanup.
    if (!requeued.ok()) return {};
    if (requeued.value() && notifier_) notifier_->dequeue_signal().notify_one();
  }
  return {};
}

}  // namespace kv::etcd
