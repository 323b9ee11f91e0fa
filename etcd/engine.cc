#include "etcd/engine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>

#include "engine/mutation_values.h"
#include "engine/queue_json.h"
#include "engine/write_rules.h"
#include "etcd/base64.h"
#include "etcd/engine_parts.h"

namespace kv::etcd {

namespace {

// Commit markers live this long (only a lost answer ever reads one).
constexpr int64_t kMarkerTtlSeconds = 600;
// A lease is granted for 600 seconds and used for 300, so a marker put at the last moment still
// lives about 300 seconds, during which a lost answer can be looked up.
constexpr auto kLeaseRenewAfter = std::chrono::seconds(300);
// Old revisions are compacted away every so many revisions, keeping the
// latest ones for watches that lag behind.
constexpr int64_t kCompactEvery = 10000;
constexpr int64_t kKeepRevisions = 1000;

// A rough size used to group writes, not an exact one. A single check on a 10-byte key gives 74,
// then 74 * 4 / 3 + 64 = 162.
size_t estimated_bytes(const AtomicWrite& w) {
  // Base64 grows bytes by a third; each operation adds its JSON frame.
  size_t n = 0;
  for (const Check& c : w.checks) n += c.key.size() + 64;
  for (const Mutation& m : w.mutations) {
    // The key counts twice because a put with an expiry writes it into the data key and again into
    // the expiry key.
    n += 2 * m.key.size() + 160;
    std::visit([&](const auto& kind) {
      if constexpr (requires { kind.value; }) {
        std::visit([&](const auto& v) {
          if constexpr (requires { v.data; }) n += v.data.size();
        }, kind.value.v);
      }
    }, m.kind);
  }
  for (const Enqueue& e : w.enqueues) {
    n += e.payload.size() + 200;
    for (std::string_view k : e.keys_if_undelivered) n += k.size() + 8;
  }
  return n * 4 / 3 + 64;
}

}  // namespace


EtcdEngine::EtcdEngine(const EtcdUrl& url, std::shared_ptr<ChangeNotifier> notifier, EngineRole role,
                       ClientOptions options)
    : client_(url.endpoints, options),
      answer_(options.request_timeout),
      layout_(url.prefix),
      prefix_(url.prefix),
      notifier_(std::move(notifier)),
      role_(role),
      readonly_(url.readonly),
      rng_(Xoshiro256::from_os_random()),
      holder_(hex_id(rng_)) {}

EtcdEngine::~EtcdEngine() = default;

StorageError EtcdEngine::unreachable(const EtcdError& e) const {
  if (e.kind == EtcdError::Kind::NotSent) return storage_error(e.message);
  if (e.kind == EtcdError::Kind::Server && e.code == kPermissionDenied) {
    const std::string who = client_.options().auth ? "etcd user '" + client_.options().auth->user() + "'"
                                                   : std::string("an unauthenticated client");
    return storage_error("permission denied: " + who + " may not " +
                         (readonly_ ? "read" : "read and write") + " the database prefix '" + prefix_ +
                         "' in the etcd cluster (" + client_.endpoint_list() + ")" +
                         (readonly_ ? "" : "; a user with read rights only opens it with mode=ro"))
        .with_fault(StorageError::Fault::PermissionDenied);
  }
  return storage_error("etcd cluster (" + client_.endpoint_list() + "): " + e.message);
}

Result<std::unique_ptr<EtcdEngine>, StorageError> EtcdEngine::open(const EtcdUrl& url,
                                                                  std::shared_ptr<ChangeNotifier> notifier,
                                                                  EngineRole role, ClientOptions options) {
  std::unique_ptr<EtcdEngine> engine(new EtcdEngine(url, std::move(notifier), role, options));
  // One look at the cluster: an open that cannot reach it fails at once
  // with the members it tried. A member that answers "no leader" or "leader
  // changed" is in an election: the open waits for its end.
  auto probe = engine->client_.call("/v3/kv/range", range_request(engine->layout_.meta(), {}));
  const auto election_deadline = Clock::now() + kBudget;
  for (int attempt = 0; !probe.ok() && probe.error().kind == EtcdError::Kind::Server &&
                        (probe.error().outcome_unknown() || probe.error().try_again()) &&
                        Clock::now() < election_deadline;
       ++attempt) {
    pause_briefly(attempt);
    probe = engine->timed_call("/v3/kv/range", range_request(engine->layout_.meta(), {}));
  }
  if (!probe.ok()) {
    StorageError error = engine->unreachable(probe.error());
    // A member serving TLS ends a plain-text connection without an answer.
    if (!url.tls && probe.error().kind == EtcdError::Kind::AnswerLost) {
      return Err{storage_error(error.message() + " (if the cluster serves TLS, open it as etcds://)")};
    }
    return Err{std::move(error)};
  }
  if (!url.readonly && engine->client_.options().auth) {
    // etcd checks the rights a transaction needs for both of its branches
    // before it looks at the compares: a put that can never happen tells
    // whether the user may write, without writing.
    auto writable = engine->client_.call(
        "/v3/kv/txn", Json{{"compare", Json::array({mod_equals(engine->layout_.meta(), -1)})},
                           {"success", Json::array({put_op(engine->layout_.meta(), "")})}});
    if (!writable.ok()) return Err{engine->unreachable(writable.error())};
  }
  if (role == EngineRole::Primary) {
    engine->feed_ = std::make_unique<ChangeFeed>(engine->client_, engine->layout_, engine->notifier_,
                                                 revision_of(probe.value()) + 1);
  }
  return engine;
}

Result<Json, EtcdError> EtcdEngine::timed_call(std::string_view path, const Json& body) {
  const auto sent = Clock::now();
  auto answer = client_.call(path, body, answer_.wait());
  if (answer.ok()) {
    answer_.answered(Clock::now() - sent);
  } else if (answer.error().kind == EtcdError::Kind::AnswerLost) {
    answer_.gave_up();
  }
  return answer;
}

Result<Json, StorageError> EtcdEngine::read_call(std::string_view path, const Json& body) {
  const auto deadline = Clock::now() + kBudget;
  for (int attempt = 0;; ++attempt) {
    auto answer = timed_call(path, body);
    if (answer.ok()) return std::move(answer).value();
    const EtcdError& e = answer.error();
    const bool transient = e.kind != EtcdError::Kind::Server || e.outcome_unknown() || e.try_again();
    if (!transient || Clock::now() >= deadline) return Err{unreachable(e)};
    pause_briefly(attempt);
  }
}

Result<Json, StorageError> EtcdEngine::repeatable_write_call(std::string_view path, const Json& body) {
  const auto start = Clock::now();
  auto deadline = start + kBudget;
  for (int attempt = 0;; ++attempt) {
    auto answer = timed_call(path, body);
    if (answer.ok()) return std::move(answer).value();
    const EtcdError& e = answer.error();
    if (e.outcome_unknown()) deadline = start + kResolveBudget;
    const bool transient = e.kind != EtcdError::Kind::Server || e.outcome_unknown() || e.try_again();
    if (!transient || Clock::now() >= deadline) return Err{unreachable(e)};
    pause_briefly(attempt);
  }
}

// --- reads -------------------------------------------------------------------

Result<SnapshotReadResult, StorageError> EtcdEngine::snapshot_read(std::span<const ReadRange> ranges) {
  struct Collect final : ReadSink {
    SnapshotReadResult out;
    void start() override { out.ranges.clear(); }
    void begin_range(const ReadRange&) override { out.ranges.emplace_back(); }
    // The views point into an answer that is gone after the read, so key and bytes are copied; for
    // each alternative just one of the three branches applies.
    void entry(std::string_view key, const KvValueView& value, const Versionstamp& vs) override {
      KvValue owned;
      std::visit([&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, KvValueView::V8>) owned.v = KvValue::V8{std::string(v.data)};
        if constexpr (std::is_same_v<V, KvValueView::Raw>) owned.v = KvValue::Raw{std::string(v.data)};
        if constexpr (std::is_same_v<V, KvValueView::U64>) owned.v = KvValue::U64{v.value};
      }, value.v);
      out.ranges.back().entries.push_back(KvEntry{std::string(key), std::move(owned), vs});
    }
    void end_range() override {}
  } sink;
  TRY(Versionstamp vs, snapshot_read(ranges, sink));
  sink.out.versionstamp = vs;
  return std::move(sink.out);
}

Result<Versionstamp, StorageError> EtcdEngine::snapshot_read(std::span<const ReadRange> ranges,
                                                             ReadSink& sink) {
  // One read-only transaction holds the version and the ranges; more ranges
  // than one transaction takes are read by further ones pinned to the
  // first one's revision, so every range comes from one snapshot.
  auto range_of = [&](const ReadRange& r, int64_t revision) {
    // Nothing lies in an empty range; a range that cannot match holds its place.
    if (r.start >= r.end) return range_op(range_request(layout_.data_end(), layout_.data_end(), 1, false, revision));
    return range_op(range_request(layout_.data(r.start), layout_.data(r.end), r.limit, r.reverse, revision));
  };
  std::vector<Json> answers;
  std::vector<std::pair<size_t, size_t>> where;  // per range: answer, index in it
  where.reserve(ranges.size());
  int64_t revision = 0;
  for (size_t next = 0; answers.empty() || next < ranges.size();) {
    Json ops = Json::array();
    if (answers.empty()) ops.push_back(range_op(range_request(layout_.meta(), {})));
    for (; next < ranges.size() && ops.size() < kMaxOps; ++next) {
      where.emplace_back(answers.size(), ops.size());
      ops.push_back(range_of(ranges[next], revision));
    }
    TRY(Json answer, read_call("/v3/kv/txn", Json{{"success", std::move(ops)}}));
    if (answers.empty()) revision = revision_of(answer);
    answers.push_back(std::move(answer));
  }
  const auto meta = kvs_of(txn_range(answers.front(), 0));
  const uint64_t version = meta.empty() ? 0 : parse_version(meta.front().value);

  sink.start();
  for (size_t i = 0; i < ranges.size(); ++i) {
    sink.begin_range(ranges[i]);
    if (ranges[i].start < ranges[i].end) {
      for (const Kv& kv : kvs_of(txn_range(answers[where[i].first], where[i].second))) {
        const auto key = layout_.user_key(kv.key);
        const auto record = decode_record(kv.value);
        if (!key || !record) return Err{storage_error("malformed record in etcd")};
        TRY(const KvValueView value, decode_stored_value(record->data, record->encoding));
        sink.entry(*key, value, Versionstamp::from_version(record->version));
      }
    }
    sink.end_range();
  }
  return Versionstamp::from_version(version);
}

std::vector<Result<SnapshotReadResult, StorageError>> EtcdEngine::snapshot_read_many(
    std::span<const std::span<const ReadRange>> reads) {
  // Reads that wait together are mostly watches of the same few keys: each
  // distinct range is read once.
  std::vector<ReadRange> distinct;
  std::map<std::tuple<std::string_view, std::string_view, uint32_t, bool>, size_t> index;
  std::vector<std::vector<size_t>> where(reads.size());
  for (size_t r = 0; r < reads.size(); ++r) {
    for (const ReadRange& range : reads[r]) {
      const auto [it, added] = index.try_emplace({range.start, range.end, range.limit, range.reverse}, distinct.size());
      if (added) distinct.push_back(range);
      where[r].push_back(it->second);
    }
  }
  auto together = snapshot_read(distinct);
  std::vector<Result<SnapshotReadResult, StorageError>> out;
  out.reserve(reads.size());
  for (size_t r = 0; r < reads.size(); ++r) {
    if (!together.ok()) {
      out.emplace_back(Err{together.error()});
      continue;
    }
    SnapshotReadResult one;
    one.versionstamp = together->versionstamp;
    for (const size_t i : where[r]) one.ranges.push_back(together->ranges[i]);
    out.emplace_back(std::move(one));
  }
  return out;
}

Result<DatabaseStats, StorageError> EtcdEngine::stats(int64_t now_ms) {
  auto count = [](std::string_view begin, std::string_view end) {
    Json r = range_request(begin, end);
    // With `count_only` etcd sends the number of keys and no records. The places 0 to 3 in `ops`
    // are read back by the same index below.
    r["count_only"] = true;
    return range_op(std::move(r));
  };
  Json ops = Json::array({range_op(range_request(layout_.meta(), {})),
                          count(layout_.data_begin(), layout_.data_end()),
                          count(layout_.queue_begin(), layout_.queue_due_end(now_ms)),
                          count(layout_.running_begin(), layout_.running_end())});
  TRY(Json answer, read_call("/v3/kv/txn", Json{{"success", std::move(ops)}}));
  DatabaseStats out;
  const auto meta = kvs_of(txn_range(answer, 0));
  out.versionstamp = Versionstamp::from_version(meta.empty() ? 0 : parse_version(meta.front().value));
  out.entries = json_int(txn_range(answer, 1), "count");
  out.queue_due = json_int(txn_range(answer, 2), "count");
  out.queue_running = json_int(txn_range(answer, 3), "count");
  return out;
}

// Reads the version key and the given keys as of one revision, in as many transactions as they
// need. With room for 3 operations and 5 keys, the first carries the version key and 2 keys, the
// second the other 3. The later ones are pinned to the revision of the first, or a commit in
// between would mix two states.
Result<EtcdEngine::ReadState, StorageError> EtcdEngine::read_state(const std::vector<std::string>& keys) {
  ReadState state;
  size_t next = 0;
  bool first = true;
  while (first || next < keys.size()) {
    Json ops = Json::array();
    if (first) ops.push_back(range_op(range_request(layout_.meta(), {})));
    const size_t from = next;
    while (next < keys.size() && ops.size() < kMaxOps) {
      ops.push_back(range_op(range_request(layout_.data(keys[next]), {}, 0, false, first ? 0 : state.revision)));
      ++next;
    }
    TRY(Json answer, read_call("/v3/kv/txn", Json{{"success", std::move(ops)}}));
    size_t i = 0;
    if (first) {
      state.revision = revision_of(answer);
      const auto meta = kvs_of(txn_range(answer, 0));
      if (!meta.empty()) {
        state.meta_mod = meta.front().mod_revision;
        state.version = parse_version(meta.front().value);
      }
      i = 1;
      first = false;
    }
    for (size_t k = from; k < next; ++k, ++i) {
      auto found = kvs_of(txn_range(answer, i));
      // A key without a record stays out of the map, which is how absence is told later.
      if (found.empty()) continue;
      Stored stored;
      stored.bytes = std::move(found.front().value);
      stored.mod_revision = found.front().mod_revision;
      const auto view = decode_record(stored.bytes);
      if (!view) return Err{storage_error("malformed record in etcd")};
      stored.view = *view;
      state.records.emplace(keys[k], std::move(stored));
    }
  }
  // Views point into each record's own bytes, which moved with it.
  for (auto& [key, stored] : state.records) stored.view = *decode_record(stored.bytes);
  return state;
}

// --- writes ------------------------------------------------------------------

std::vector<WriteEntry> EtcdEngine::atomic_write_batched(std::span<const AtomicWrite> writes,
                                                         bool* transaction_failed) {
  if (transaction_failed) *transaction_failed = false;
  std::vector<WriteEntry> entries;
  entries.reserve(writes.size());
  if (readonly_) return refused_writes(writes.size());
  // Writes go together while one request can carry them.
  size_t begin = 0;
  while (begin < writes.size()) {
    size_t end = begin;
    size_t bytes = 0;
    while (end < writes.size() && (end == begin || bytes + estimated_bytes(writes[end]) <= kMaxTxnBytes)) {
      bytes += estimated_bytes(writes[end]);
      ++end;
    }
    bool failed = false;
    auto part = commit_batch(writes.subspan(begin, end - begin), &failed);
    // Only a failure of everything may be retried write by write by the
    // caller: a later part failing leaves the earlier parts committed.
    if (failed && begin == 0 && transaction_failed) {
      *transaction_failed = true;
      for (auto& e : part) entries.push_back(std::move(e));
      for (size_t i = end; i < writes.size(); ++i) entries.emplace_back(Err{part.front().error()});
      return entries;
    }
    for (auto& e : part) entries.push_back(std::move(e));
    begin = end;
  }
  return entries;
}

std::vector<WriteEntry> EtcdEngine::commit_batch(std::span<const AtomicWrite> writes, bool* failed) {
  auto fail_all = [&](const StorageError& e) {
    *failed = true;
    std::vector<WriteEntry> out;
    for (size_t i = 0; i < writes.size(); ++i) out.emplace_back(Err{e});
    return out;
  };

  // Keys whose stored state the batch needs: checked keys, and the keys of
  // sums, minimums and maximums.
  std::vector<std::string> keys;
  {
    std::unordered_set<std::string_view> seen;
    for (const AtomicWrite& w : writes) {
      for (const Check& c : w.checks) {
        if (seen.insert(c.key).second) keys.emplace_back(c.key);
      }
      for (const Mutation& m : w.mutations) {
        const bool reads = std::holds_alternative<MutationSum>(m.kind) ||
                           std::holds_alternative<MutationMin>(m.kind) ||
                           std::holds_alternative<MutationMax>(m.kind);
        if (reads && seen.insert(m.key).second) keys.emplace_back(m.key);
      }
    }
  }

  const auto deadline = Clock::now() + kBudget;
  for (int attempt = 0;; ++attempt) {
    auto read = read_state(keys);
    if (!read.ok()) return fail_all(read.error());
    ReadState& state = read.value();

    // The batch's effects, key by key, as the writes leave them in order;
    // each write's own go to `local` first and join the batch's only once
    // the whole write has succeeded.
    struct Overlay final : WriteTarget {
      const Layout& layout;
      const ReadState& state;
      std::map<std::string, Pending> batch;
      std::map<std::string, Pending> local;
      std::vector<std::pair<std::string, std::string>> enqueued;  // queue key, record
      std::vector<std::pair<std::string, std::string>> local_enqueued;
      uint64_t version;     // of the batch's last successful write
      uint64_t raised = 0;  // the current write's

      Overlay(const Layout& l, const ReadState& s) : layout(l), state(s), version(s.version) {}

      std::optional<RecordView> current(std::string_view key) const {
        for (const auto* pending : {&local, &batch}) {
          if (auto it = pending->find(std::string(key)); it != pending->end()) {
            if (!it->second.record) return std::nullopt;
            return decode_record(*it->second.record);
          }
        }
        if (auto it = state.records.find(std::string(key)); it != state.records.end()) return it->second.view;
        return std::nullopt;
      }
      Result<std::optional<uint64_t>, StorageError> stored_version(std::string_view key) override {
        const auto rec = current(key);
        return rec ? std::optional<uint64_t>(rec->version) : std::nullopt;
      }
      Result<std::optional<StoredValue>, StorageError> stored_value(std::string_view key) override {
        const auto rec = current(key);
        if (!rec) return std::optional<StoredValue>();
        return std::optional<StoredValue>(StoredValue{std::string(rec->data), rec->encoding});
      }
      Result<uint64_t, StorageError> raise_version(uint64_t step) override { return raised = version + step; }
      Result<void, StorageError> put(std::string_view key, const EncodedValue& value, uint64_t v,
                                     int64_t expiration_ms) override {
        local[std::string(key)] = Pending{
            encode_record(static_cast<int64_t>(value.encoding), v, expiration_ms, value.data), expiration_ms};
        return {};
      }
      Result<void, StorageError> remove(std::string_view key) override {
        local[std::string(key)] = Pending{std::nullopt, kNoExpiry};
        return {};
      }
      Result<void, StorageError> enqueue(const Enqueue& e, const std::string& id,
                                         std::span<const uint32_t> backoff_schedule) override {
        const std::vector<uint64_t> schedule(backoff_schedule.begin(), backoff_schedule.end());
        const std::vector<std::string> fallback(e.keys_if_undelivered.begin(), e.keys_if_undelivered.end());
        local_enqueued.emplace_back(layout.queued(e.deadline.ms, id),
                                    message_record(e.payload, schedule, fallback).dump());
        return {};
      }
      // The current write succeeded: its effects join the batch's.
      void keep() {
        version = raised;
        for (auto& [k, p] : local) batch[k] = std::move(p);
        for (auto& q : local_enqueued) enqueued.push_back(std::move(q));
        drop();
      }
      void drop() {
        local.clear();
        local_enqueued.clear();
      }
    } overlay(layout_, state);

    std::vector<WriteEntry> entries;
    bool any_commit = false;
    for (const AtomicWrite& w : writes) {
      auto hold = checks_hold(overlay, w.checks);
      if (hold.ok() && !hold.value()) {
        entries.emplace_back(std::optional<Versionstamp>());
        continue;
      }
      auto applied = hold.ok() ? apply_effects(overlay, w, version_step(rng_), fill_os_random)
                               : Result<Versionstamp, StorageError>(Err{std::move(hold).error()});
      if (!applied.ok()) {
        overlay.drop();
        entries.emplace_back(Err{std::move(applied).error()});
        continue;
      }
      overlay.keep();
      entries.emplace_back(std::optional<Versionstamp>(applied.value()));
      any_commit = true;
    }
    if (!any_commit) return entries;

    auto lease = marker_lease();
    const std::string marker = layout_.marker(hex_id(rng_));
    std::vector<Json> ops;
    for (const auto& [key, p] : overlay.batch) {
      if (p.record) {
        ops.push_back(put_op(layout_.data(key), *p.record));
        if (p.expire_ms >= 0) ops.push_back(put_op(layout_.expiry(p.expire_ms, key), ""));
      } else {
        ops.push_back(delete_op(layout_.data(key)));
      }
    }
    for (const auto& [key, record] : overlay.enqueued) ops.push_back(put_op(key, record));
    std::vector<Json> top = nest(std::move(ops), 2);
    top.push_back(put_op(layout_.meta(), std::to_string(overlay.version)));
    top.push_back(put_op(marker, std::to_string(overlay.version), lease.ok() ? lease.value() : 0));
    const Json txn = {{"compare", Json::array({mod_equals(layout_.meta(), state.meta_mod)})},
                      {"success", std::move(top)}};

    auto sent = send_commit(txn, marker, state.meta_mod, state.version);
    if (!sent.ok()) return fail_all(sent.error());
    if (sent->lease_gone) {
      lease_id_ = 0;  // the marker's lease ran out: take a new one and go again
      continue;
    }
    if (!sent->applied) {
      // Another open committed since the read: read again and redo at
      // once (a pause would hand the next race to the others too), with a
      // small random pause only after many lost races in a row.
      if (Clock::now() >= deadline) return fail_all(storage_error("database is locked").with_fault(StorageError::Fault::Busy));
      if (attempt >= 8) std::this_thread::sleep_for(std::chrono::microseconds(rng_() % 2000));
      continue;
    }
    after_commit(sent->revision);
    if (feed_) feed_->own_commit(sent->revision);
    announce_commits(notifier_.get(), writes, entries);
    return entries;
  }
}

Result<EtcdEngine::Sent, StorageError> EtcdEngine::send_commit(const Json& txn, const std::string& marker,
                                                               int64_t meta_mod, uint64_t version) {
  const auto deadline = Clock::now() + kBudget;
  for (int attempt = 0;; ++attempt) {
    auto answer = timed_call("/v3/kv/txn", txn);
    if (answer.ok()) return Sent{answer->value("succeeded", false), revision_of(answer.value())};
    const EtcdError e = answer.error();
    if (e.kind == EtcdError::Kind::NotSent || e.try_again()) {
      // Nothing was applied: sending again is safe.
      if (Clock::now() >= deadline) return Err{unreachable(e)};
      pause_briefly(attempt);
      continue;
    }
    // etcd answers NotFound for a put under a lease that has ended.
    if (e.kind == EtcdError::Kind::Server && e.code == 5) return Sent{false, 0, true};
    if (!e.outcome_unknown()) return Err{unreachable(e)};

    // The commit may or may not have happened. Its marker tells: present,
    // it did; absent while the version key has moved on, it never will
    // (its compare is against the old revision); absent with the version
    // key unchanged, moving that key on settles it the same way.
    const auto resolve_deadline = Clock::now() + kResolveBudget;
    for (int look = 0;; ++look) {
      if (Clock::now() >= resolve_deadline) {
        return Err{storage_error("the outcome of a commit is unknown: " + unreachable(e).message())};
      }
      auto seen = timed_call("/v3/kv/txn", Json{{"success",
                                                   {range_op(range_request(layout_.meta(), {})),
                                                    range_op(range_request(marker, {}))}}});
      if (!seen.ok()) {
        pause_briefly(look);
        continue;
      }
      const auto marked = kvs_of(txn_range(seen.value(), 1));
      if (!marked.empty()) return Sent{true, marked.front().mod_revision};
      const auto meta = kvs_of(txn_range(seen.value(), 0));
      const int64_t now_mod = meta.empty() ? 0 : meta.front().mod_revision;
      if (now_mod != meta_mod) return Sent{false, 0};
      auto fence = timed_call(
          "/v3/kv/txn", Json{{"compare", Json::array({mod_equals(layout_.meta(), meta_mod)})},
                             {"success", {put_op(layout_.meta(), std::to_string(version))}}});
      if (fence.ok() && fence->value("succeeded", false)) return Sent{false, 0};
      pause_briefly(look);
    }
  }
}

Result<int64_t, StorageError> EtcdEngine::marker_lease() {
  if (lease_id_ != 0 && Clock::now() - lease_granted_ < kLeaseRenewAfter) return lease_id_;
  auto granted = timed_call("/v3/lease/grant", Json{{"TTL", std::to_string(kMarkerTtlSeconds)}});
  if (!granted.ok()) return Err{unreachable(granted.error())};
  lease_id_ = json_int(granted.value(), "ID");
  lease_granted_ = Clock::now();
  return lease_id_;
}

void EtcdEngine::after_commit(int64_t revision) {
  // Compaction drops the history of the whole cluster, not only of this
  // prefix: an open made as a user leaves it to the cluster's operator
  // (etcd's --auto-compaction-retention), and one refused stops asking.
  if (client_.options().auth || compaction_refused_) return;
  // The first commit only sets the starting point. Beginning at 5000, the next compaction comes at
  // 15000 or later and, at 15000, drops history before 14000.
  if (compacted_at_ == 0) compacted_at_ = revision;
  if (revision - compacted_at_ < kCompactEvery) return;
  // Set before the call, so a failed compaction is not repeated until another 10000 revisions have
  // passed.
  compacted_at_ = revision;
  // Best effort: another open may have compacted further already.
  auto compacted = client_.call("/v3/kv/compaction", Json{{"revision", std::to_string(revision - kKeepRevisions)}});
  if (!compacted.ok() && compacted.error().kind == EtcdError::Kind::Server &&
      compacted.error().code == kPermissionDenied) {
    compaction_refused_ = true;
  }
}

}  // namespace kv::etcd
