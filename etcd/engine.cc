#include "etcd/engine.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <utility>
#include <variant>

#include "engine/mutation_values.h"
#include "engine/queue_json.h"
#include "etcd/base64.h"

namespace kv::etcd {

namespace {

// How long an operation keeps trying while the cluster elects a leader or
// a member is away, before it gives up with an error.
constexpr auto kBudget = std::chrono::seconds(15);
// Below etcd's default limits: 128 operations in one list of a
// transaction, 1.5 MiB per request.
constexpr size_t kMaxOps = 120;
constexpr size_t kMaxTxnBytes = size_t{1} << 20;
// Commit markers live this long (only a lost answer ever reads one).
constexpr int64_t kMarkerTtlSeconds = 600;
constexpr auto kLeaseRenewAfter = std::chrono::seconds(300);
// Old revisions are compacted away every so many revisions, keeping the
// latest ones for watches that lag behind.
constexpr int64_t kCompactEvery = 10000;
constexpr int64_t kKeepRevisions = 1000;
constexpr int64_t kNoExpiry = -1;
// Best-effort upkeep that could not reach the cluster looks again this
// much later.
constexpr int64_t kUpkeepRetryMs = 1000;

void pause_briefly(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20 * (attempt + 1), 200)));
}

Json range_request(std::string_view key, std::string_view end, int64_t limit = 0, bool reverse = false,
                   int64_t revision = 0, bool keys_only = false) {
  Json r = {{"key", base64_encode(key)}};
  if (!end.empty()) r["range_end"] = base64_encode(end);
  if (limit > 0) r["limit"] = std::to_string(limit);
  if (reverse) {
    r["sort_order"] = "DESCEND";
    r["sort_target"] = "KEY";
  }
  if (revision > 0) r["revision"] = std::to_string(revision);
  if (keys_only) r["keys_only"] = true;
  return r;
}

Json range_op(Json request) { return {{"request_range", std::move(request)}}; }

Json put_op(std::string_view key, std::string_view value, int64_t lease = 0) {
  Json r = {{"key", base64_encode(key)}, {"value", base64_encode(value)}};
  if (lease != 0) r["lease"] = std::to_string(lease);
  return {{"request_put", std::move(r)}};
}

Json delete_op(std::string_view key) { return {{"request_delete_range", {{"key", base64_encode(key)}}}}; }

Json mod_equals(std::string_view key, int64_t revision) {
  return {{"key", base64_encode(key)},
          {"target", "MOD"},
          {"result", "EQUAL"},
          {"mod_revision", std::to_string(revision)}};
}

// `ops` spread over nested transactions so that no list holds more than
// kMaxOps - `reserved` operations (the nested ones always succeed).
std::vector<Json> nest(std::vector<Json> ops, size_t reserved) {
  while (ops.size() + reserved > kMaxOps) {
    std::vector<Json> grouped;
    for (size_t i = 0; i < ops.size(); i += kMaxOps) {
      Json chunk = Json::array();
      for (size_t k = i; k < std::min(ops.size(), i + kMaxOps); ++k) chunk.push_back(std::move(ops[k]));
      grouped.push_back({{"request_txn", {{"success", std::move(chunk)}}}});
    }
    ops = std::move(grouped);
  }
  return ops;
}

struct Kv {
  std::string key;
  std::string value;
  int64_t mod_revision = 0;
};

std::vector<Kv> kvs_of(const Json& range_response) {
  std::vector<Kv> out;
  const auto it = range_response.find("kvs");
  if (it == range_response.end() || !it->is_array()) return out;
  for (const Json& kv : *it) {
    Kv one;
    one.key = base64_decode(kv.value("key", std::string())).value_or(std::string());
    one.value = base64_decode(kv.value("value", std::string())).value_or(std::string());
    one.mod_revision = json_int(kv, "mod_revision");
    out.push_back(std::move(one));
  }
  return out;
}

// The range answers of a txn, in order.
const Json& txn_range(const Json& txn, size_t i) {
  static const Json kEmpty = Json::object();
  const auto it = txn.find("responses");
  if (it == txn.end() || i >= it->size()) return kEmpty;
  const Json& r = (*it)[i];
  const auto range = r.find("response_range");
  return range == r.end() ? kEmpty : *range;
}

int64_t revision_of(const Json& answer) { return json_int(answer.value("header", Json::object()), "revision"); }

uint64_t parse_version(std::string_view text) {
  uint64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

std::string hex_id(Xoshiro256& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 2; ++i) {
    const uint64_t v = rng();
    for (int k = 0; k < 16; ++k) out.push_back(kHex[(v >> (4 * k)) & 0xf]);
  }
  return out;
}

StorageError storage_error(const std::string& message) { return StorageError::generic("Error", message); }

// A message's stored form (queued or running): payload, the delays left,
// the fallback keys, and while running its lease's end.
Json message_record(std::string_view payload, const std::vector<uint64_t>& schedule,
                    const std::vector<std::string>& keys) {
  Json k = Json::array();
  for (const std::string& key : keys) k.push_back(base64_encode(key));
  return {{"p", base64_encode(payload)}, {"s", schedule}, {"k", std::move(k)}};
}

struct ParsedMessage {
  std::string payload;
  std::vector<uint64_t> schedule;
  std::vector<std::string> keys;
  int64_t deadline = 0;
};

std::optional<ParsedMessage> parse_message(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ParsedMessage m;
  auto payload = base64_decode(j.value("p", std::string()));
  if (!payload) return std::nullopt;
  m.payload = std::move(*payload);
  const Json& s = j.value("s", Json::array());
  for (const Json& d : s) {
    if (!d.is_number_unsigned()) return std::nullopt;
    m.schedule.push_back(d.get<uint64_t>());
  }
  for (const Json& k : j.value("k", Json::array())) {
    auto key = base64_decode(k.is_string() ? k.get<std::string>() : std::string("!"));
    if (!key) return std::nullopt;
    m.keys.push_back(std::move(*key));
  }
  m.deadline = json_int(j, "d");
  return m;
}

int64_t add_ms(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

size_t estimated_bytes(const AtomicWrite& w) {
  // Base64 grows bytes by a third; each operation adds its JSON frame.
  size_t n = 0;
  for (const Check& c : w.checks) n += c.key.size() + 64;
  for (const Mutation& m : w.mutations) {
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


EtcdEngine::EtcdEngine(const EtcdUrl& url, std::shared_ptr<ChangeNotifier> notifier, ClientOptions options)
    : client_(url.endpoints, std::move(options)),
      layout_(url.prefix),
      prefix_(url.prefix),
      notifier_(std::move(notifier)),
      readonly_(url.readonly),
      rng_(Xoshiro256::from_os_random()) {}

EtcdEngine::~EtcdEngine() = default;

StorageError EtcdEngine::unreachable(const EtcdError& e) const {
  if (e.kind == EtcdError::Kind::NotSent) return storage_error(e.message);
  if (e.kind == EtcdError::Kind::Server && e.code == kPermissionDenied) {
    const std::string who = client_.options().auth ? "etcd user '" + client_.options().auth->user() + "'"
                                                   : std::string("an unauthenticated client");
    return storage_error("permission denied: " + who + " may not " +
                         (readonly_ ? "read" : "read and write") + " the database prefix '" + prefix_ +
                         "' in the etcd cluster (" + client_.endpoint_list() + ")" +
                         (readonly_ ? "" : "; a user with read rights only opens it with mode=ro"));
  }
  return storage_error("etcd cluster (" + client_.endpoint_list() + "): " + e.message);
}

Result<std::unique_ptr<EtcdEngine>, StorageError> EtcdEngine::open(const EtcdUrl& url,
                                                                  std::shared_ptr<ChangeNotifier> notifier,
                                                                  bool primary, ClientOptions options) {
  std::unique_ptr<EtcdEngine> engine(new EtcdEngine(url, std::move(notifier), options));
  // One look at the cluster, no retries: an open that cannot reach it
  // fails at once with the members it tried.
  auto probe = engine->client_.call("/v3/kv/range", range_request(engine->layout_.meta(), {}));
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
  if (primary) {
    engine->feed_ = std::make_unique<ChangeFeed>(engine->client_, engine->layout_, engine->notifier_,
                                                 revision_of(probe.value()) + 1);
  }
  return engine;
}

Result<Json, StorageError> EtcdEngine::read_call(std::string_view path, const Json& body) {
  const auto deadline = Clock::now() + kBudget;
  for (int attempt = 0;; ++attempt) {
    auto answer = client_.call(path, body);
    if (answer.ok()) return std::move(answer).value();
    const EtcdError& e = answer.error();
    const bool transient = e.kind != EtcdError::Kind::Server || e.outcome_unknown();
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
  // One read-only transaction: every range and the version at one revision.
  Json ops = Json::array();
  ops.push_back(range_op(range_request(layout_.meta(), {})));
  for (const ReadRange& r : ranges) {
    if (r.start >= r.end) {
      // Nothing lies in an empty range; a range that cannot match holds its place.
      ops.push_back(range_op(range_request(layout_.data_end(), layout_.data_end(), 1)));
      continue;
    }
    ops.push_back(range_op(range_request(layout_.data(r.start), layout_.data(r.end), r.limit, r.reverse)));
  }
  TRY(Json answer, read_call("/v3/kv/txn", Json{{"success", std::move(ops)}}));
  const auto meta = kvs_of(txn_range(answer, 0));
  const uint64_t version = meta.empty() ? 0 : parse_version(meta.front().value);

  sink.start();
  for (size_t i = 0; i < ranges.size(); ++i) {
    sink.begin_range(ranges[i]);
    if (ranges[i].start < ranges[i].end) {
      for (const Kv& kv : kvs_of(txn_range(answer, i + 1))) {
        const auto key = layout_.user_key(kv.key);
        const auto record = decode_record(kv.value);
        if (!key || !record) return Err{storage_error("malformed record in etcd")};
        auto value = kv_value_view_from_encoded(record->data, record->encoding);
        if (!value) {
          if (record->encoding < 1 || record->encoding > 3) {
            return Err{StorageError::unknown_value_encoding(record->encoding)};
          }
          return Err{StorageError::sqlite_other("Invalid U64 value: expected 8 bytes, found " +
                                                std::to_string(record->data.size()))};
        }
        sink.entry(*key, *value, Versionstamp::from_version(record->version));
      }
    }
    sink.end_range();
  }
  return Versionstamp::from_version(version);
}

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
  if (readonly_) {
    for (size_t i = 0; i < writes.size(); ++i) entries.emplace_back(Err{StorageError::write_disabled()});
    return entries;
  }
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

    // The batch's effects, key by key, as the writes leave them in order.
    std::map<std::string, Pending> overlay;
    auto current = [&](const std::map<std::string, Pending>& local,
                       std::string_view key) -> std::optional<RecordView> {
      if (auto it = local.find(std::string(key)); it != local.end()) {
        if (!it->second.record) return std::nullopt;
        return decode_record(*it->second.record);
      }
      if (auto it = overlay.find(std::string(key)); it != overlay.end()) {
        if (!it->second.record) return std::nullopt;
        return decode_record(*it->second.record);
      }
      if (auto it = state.records.find(std::string(key)); it != state.records.end()) return it->second.view;
      return std::nullopt;
    };

    std::vector<WriteEntry> entries;
    std::vector<std::pair<std::string, std::string>> enqueued;  // queue key, record
    std::vector<Versionstamp> stamps(writes.size());
    uint64_t version = state.version;
    bool any_commit = false;
    bool any_enqueue = false;

    for (size_t wi = 0; wi < writes.size(); ++wi) {
      const AtomicWrite& w = writes[wi];
      bool hold = true;
      for (const Check& c : w.checks) {
        const auto rec = current({}, c.key);
        const std::optional<Versionstamp> stored =
            rec ? std::optional(Versionstamp::from_version(rec->version)) : std::nullopt;
        if (stored != c.versionstamp) {
          hold = false;
          break;
        }
      }
      if (!hold) {
        entries.emplace_back(std::optional<Versionstamp>());
        continue;
      }
      const uint64_t v = version + 1 + rng_() % 9;
      const Versionstamp vs = Versionstamp::from_version(v);
      std::map<std::string, Pending> local;
      std::vector<std::pair<std::string, std::string>> local_enqueued;
      std::optional<StorageError> error;
      for (const Mutation& m : w.mutations) {
        const int64_t expire = m.expire_at ? m.expire_at->ms : kNoExpiry;
        auto store = [&](std::string key, const KvValue& value, int64_t exp) {
          const EncodedValue e = kv_value_to_encoded(value);
          local[std::move(key)] = Pending{encode_record(static_cast<int64_t>(e.encoding), v, exp, e.data), exp};
        };
        auto store_view = [&](std::string key, const KvValueView& value, int64_t exp) {
          const EncodedValue e = kv_value_to_encoded(value);
          local[std::move(key)] = Pending{encode_record(static_cast<int64_t>(e.encoding), v, exp, e.data), exp};
        };
        auto stored_value = [&](std::string_view key) -> std::optional<StoredValue> {
          const auto rec = current(local, key);
          if (!rec) return std::nullopt;
          return StoredValue{std::string(rec->data), rec->encoding};
        };
        Result<KvValue, StorageError> computed = KvValue{};
        bool computes = false;
        if (const auto* set = std::get_if<MutationSet>(&m.kind)) {
          store_view(std::string(m.key), set->value, expire);
        } else if (std::holds_alternative<MutationDelete>(m.kind)) {
          local[std::string(m.key)] = Pending{std::nullopt, kNoExpiry};
        } else if (const auto* sfx = std::get_if<MutationSetSuffixVersionstampedKey>(&m.kind)) {
          store_view(versionstamped_key(m.key, vs), sfx->value, expire);
        } else if (const auto* sum = std::get_if<MutationSum>(&m.kind)) {
          computed = summed_value(*sum, stored_value(m.key));
          computes = true;
        } else if (const auto* min = std::get_if<MutationMin>(&m.kind)) {
          computed = min_max_value(min->value, true, stored_value(m.key));
          computes = true;
        } else if (const auto* max = std::get_if<MutationMax>(&m.kind)) {
          computed = min_max_value(max->value, false, stored_value(m.key));
          computes = true;
        }
        if (computes) {
          if (!computed.ok()) {
            error = std::move(computed).error();
            break;
          }
          store(std::string(m.key), computed.value(), kNoExpiry);
        }
      }
      for (size_t ei = 0; !error && ei < w.enqueues.size(); ++ei) {
        const Enqueue& e = w.enqueues[ei];
        std::array<uint8_t, 16> id_bytes;
        if (!fill_os_random(id_bytes)) {
          error = StorageError::generic(
              "Error", "Failed to generate a queue message id: the operating system's random source failed",
              {std::strerror(errno)});
          break;
        }
        const std::string id = format_uuid_v4(id_bytes);
        std::vector<uint64_t> schedule;
        if (e.backoff_schedule) {
          schedule.assign(e.backoff_schedule->begin(), e.backoff_schedule->end());
        } else {
          schedule.assign(DEFAULT_BACKOFF_SCHEDULE.begin(), DEFAULT_BACKOFF_SCHEDULE.end());
        }
        const std::vector<std::string> fallback(e.keys_if_undelivered.begin(), e.keys_if_undelivered.end());
        local_enqueued.emplace_back(layout_.queued(e.deadline.ms, id),
                                    message_record(e.payload, schedule, fallback).dump());
      }
      if (error) {
        entries.emplace_back(Err{std::move(*error)});
        continue;
      }
      version = v;
      stamps[wi] = vs;
      for (auto& [k, p] : local) overlay[k] = std::move(p);
      any_enqueue |= !local_enqueued.empty();
      for (auto& q : local_enqueued) enqueued.push_back(std::move(q));
      entries.emplace_back(std::optional<Versionstamp>(vs));
      any_commit = true;
    }
    if (!any_commit) return entries;

    auto lease = marker_lease();
    const std::string marker = layout_.marker(hex_id(rng_));
    std::vector<Json> ops;
    for (const auto& [key, p] : overlay) {
      if (p.record) {
        ops.push_back(put_op(layout_.data(key), *p.record));
        if (p.expire_ms >= 0) ops.push_back(put_op(layout_.expiry(p.expire_ms, key), ""));
      } else {
        ops.push_back(delete_op(layout_.data(key)));
      }
    }
    for (const auto& [key, record] : enqueued) ops.push_back(put_op(key, record));
    std::vector<Json> top = nest(std::move(ops), 2);
    top.push_back(put_op(layout_.meta(), std::to_string(version)));
    top.push_back(put_op(marker, std::to_string(version), lease.ok() ? lease.value() : 0));
    const Json txn = {{"compare", Json::array({mod_equals(layout_.meta(), state.meta_mod)})},
                      {"success", std::move(top)}};

    auto sent = send_commit(txn, marker, state.meta_mod, state.version);
    if (!sent.ok()) return fail_all(sent.error());
    if (sent->lease_gone) {
      lease_id_ = 0;  // the marker's lease ran out: take a new one and go again
      continue;
    }
    if (!sent->applied) {
      // Another open committed since the read: read again and redo.
      if (Clock::now() >= deadline) return fail_all(storage_error("database is locked"));
      if (attempt > 2) pause_briefly(attempt);
      continue;
    }
    after_commit(sent->revision);
    if (notifier_) {
      if (any_enqueue) notifier_->dequeue_signal().notify_one();
      for (size_t wi = 0; wi < writes.size(); ++wi) {
        if (!entries[wi].ok() || !entries[wi].value()) continue;
        for (const Mutation& m : writes[wi].mutations) notifier_->notify_key_changed(m.key, stamps[wi]);
      }
    }
    return entries;
  }
}

Result<EtcdEngine::Sent, StorageError> EtcdEngine::send_commit(const Json& txn, const std::string& marker,
                                                               int64_t meta_mod, uint64_t version) {
  const auto deadline = Clock::now() + kBudget;
  for (int attempt = 0;; ++attempt) {
    auto answer = client_.call("/v3/kv/txn", txn);
    if (answer.ok()) return Sent{answer->value("succeeded", false), revision_of(answer.value())};
    const EtcdError e = answer.error();
    if (e.kind == EtcdError::Kind::NotSent) {
      // Nothing reached the cluster: sending again is safe.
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
    for (int look = 0;; ++look) {
      if (Clock::now() >= deadline) {
        return Err{storage_error("the outcome of a commit is unknown: " + unreachable(e).message())};
      }
      auto seen = client_.call("/v3/kv/txn", Json{{"success",
                                                   {range_op(range_request(layout_.meta(), {})),
                                                    range_op(range_request(marker, {}))}}});
      if (!seen.ok()) {
        pause_briefly(look);
        continue;
      }
      const auto marked = kvs_of(txn_range(seen.value(), 1));
      if (!marked.empty()) {
        ++resolved_commits_;
        return Sent{true, marked.front().mod_revision};
      }
      const auto meta = kvs_of(txn_range(seen.value(), 0));
      const int64_t now_mod = meta.empty() ? 0 : meta.front().mod_revision;
      if (now_mod != meta_mod) return Sent{false, 0};
      auto fence = client_.call(
          "/v3/kv/txn", Json{{"compare", Json::array({mod_equals(layout_.meta(), meta_mod)})},
                             {"success", {put_op(layout_.meta(), std::to_string(version))}}});
      if (fence.ok() && fence->value("succeeded", false)) return Sent{false, 0};
      pause_briefly(look);
    }
  }
}

Result<int64_t, StorageError> EtcdEngine::marker_lease() {
  if (lease_id_ != 0 && Clock::now() - lease_granted_ < kLeaseRenewAfter) return lease_id_;
  auto granted = client_.call("/v3/lease/grant", Json{{"TTL", std::to_string(kMarkerTtlSeconds)}});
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
  if (compacted_at_ == 0) compacted_at_ = revision;
  if (revision - compacted_at_ < kCompactEvery) return;
  compacted_at_ = revision;
  // Best effort: another open may have compacted further already.
  auto compacted = client_.call("/v3/kv/compaction", Json{{"revision", std::to_string(revision - kKeepRevisions)}});
  if (!compacted.ok() && compacted.error().kind == EtcdError::Kind::Server &&
      compacted.error().code == kPermissionDenied) {
    compaction_refused_ = true;
  }
}

// --- expiry ------------------------------------------------------------------

Result<std::optional<int64_t>, StorageError> EtcdEngine::collect_expired(int64_t now_ms) {
  if (readonly_) return std::optional<int64_t>();
  constexpr int64_t kBatch = 500;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto due = client_.call("/v3/kv/range", range_request(layout_.expiry_begin(), layout_.expiry_due_end(now_ms),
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
    for (const Kv& kv : entries) ops.push_back(delete_op(kv.key));
    for (const auto& [at, key] : index) {
      const auto it = state.records.find(key);
      // A key written again since carries another instant (or none).
      if (it == state.records.end() || it->second.view.expire_ms != at) continue;
      if (std::find(removed.begin(), removed.end(), key) != removed.end()) continue;
      removed.push_back(key);
      ops.push_back(delete_op(layout_.data(key)));
    }
    const uint64_t version = state.version + (removed.empty() ? 0 : 1);
    std::vector<Json> top = nest(std::move(ops), 1);
    top.push_back(put_op(layout_.meta(), std::to_string(version)));
    const Json txn = {{"compare", Json::array({mod_equals(layout_.meta(), state.meta_mod)})},
                      {"success", std::move(top)}};
    auto sent = client_.call("/v3/kv/txn", txn);
    if (!sent.ok()) return std::optional<int64_t>(add_ms(now_ms, kUpkeepRetryMs));
    if (!sent->value("succeeded", false)) continue;  // a commit came between: look again
    after_commit(revision_of(sent.value()));
    if (notifier_ && !removed.empty()) {
      const Versionstamp vs = Versionstamp::from_version(version);
      for (const std::string& key : removed) notifier_->notify_key_changed(key, vs);
    }
    if (static_cast<int64_t>(entries.size()) < kBatch) break;
  }
  auto next = client_.call("/v3/kv/range",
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
  TRY(Json answer, read_call("/v3/kv/range",
                             range_request(layout_.queue_begin(), layout_.queue_end(), 1, false, 0, true)));
  const auto first = kvs_of(answer);
  if (first.empty()) return std::optional<int64_t>();
  const auto parsed = layout_.parse_queued(first.front().key);
  if (!parsed) return std::optional<int64_t>();
  return std::optional<int64_t>(parsed->first);
}

Result<std::optional<int64_t>, StorageError> EtcdEngine::queue_next_ready() {
  auto next = next_queued();
  if (!next.ok()) {
    // Upkeep goes on while the cluster is away: look again soon.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return std::optional<int64_t>(add_ms(now, kUpkeepRetryMs));
  }
  return next;
}

Result<QueueDequeueResult, StorageError> EtcdEngine::queue_dequeue(int64_t now_ms) {
  TRY(QueueDequeueBatch batch, queue_dequeue_batched(now_ms, 1));
  QueueDequeueResult out;
  if (!batch.messages.empty()) out.message = std::move(batch.messages.front());
  out.next_ready_ms = batch.next_ready_ms;
  return out;
}

Result<QueueDequeueBatch, StorageError> EtcdEngine::queue_dequeue_batched(int64_t now_ms, size_t max_messages) {
  QueueDequeueBatch out;
  const auto retry_later = [&] {
    out.next_ready_ms = add_ms(now_ms, kUpkeepRetryMs);
    return out;
  };
  if (readonly_) return Err{StorageError::write_disabled()};
  const size_t wanted = std::min({max_messages, running_room(*this), kMaxOps / 2});
  for (int attempt = 0; wanted > 0 && attempt < 100; ++attempt) {
    auto due = client_.call("/v3/kv/range", range_request(layout_.queue_begin(), layout_.queue_due_end(now_ms),
                                                          static_cast<int64_t>(wanted)));
    if (!due.ok()) return retry_later();
    const auto messages = kvs_of(due.value());
    if (messages.empty()) break;
    Json compare = Json::array();
    Json success = Json::array();
    std::vector<std::pair<std::string, Json>> taken;
    for (const Kv& kv : messages) {
      const auto parsed = layout_.parse_queued(kv.key);
      Json record = Json::parse(kv.value, nullptr, false);
      if (!parsed || record.is_discarded()) continue;
      record["d"] = std::to_string(add_ms(now_ms, QUEUE_LEASE_MS));
      const std::string id(parsed->second);
      compare.push_back(mod_equals(kv.key, kv.mod_revision));
      success.push_back(delete_op(kv.key));
      success.push_back(put_op(layout_.running(id), record.dump()));
      taken.emplace_back(id, std::move(record));
    }
    auto sent = client_.call("/v3/kv/txn", Json{{"compare", std::move(compare)}, {"success", std::move(success)}});
    // A lost answer leaves the messages running with nobody holding them:
    // the cleanup takes them back once their lease lapses.
    if (!sent.ok()) return retry_later();
    if (!sent->value("succeeded", false)) continue;  // another open took one first
    const int64_t revision = revision_of(sent.value());
    for (auto& [id, record] : taken) {
      auto payload = base64_decode(record.value("p", std::string()));
      held_[id] = Held{record, revision};
      out.messages.push_back(DequeuedMessage{id, payload.value_or(std::string())});
    }
    break;
  }
  auto next = next_queued();
  if (!next.ok()) return retry_later();
  out.next_ready_ms = next.value();
  return out;
}

Result<bool, StorageError> EtcdEngine::requeue(std::string_view id, int64_t now_ms) {
  const std::string running_key = layout_.running(id);
  const auto deadline = Clock::now() + kBudget;
  for (int attempt = 0;; ++attempt) {
    if (attempt > 0) {
      if (Clock::now() >= deadline) return Err{storage_error("etcd cluster (" + client_.endpoint_list() + ") did not take a finish")};
      pause_briefly(attempt);
    }
    auto seen = client_.call("/v3/kv/txn", Json{{"success",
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
      const std::vector<uint64_t> rest(message->schedule.begin() + 1, message->schedule.end());
      success.push_back(put_op(layout_.queued(add_ms(now_ms, static_cast<int64_t>(message->schedule.front())), id),
                               message_record(message->payload, rest, message->keys).dump()));
    } else if (!message->keys.empty()) {
      // Given up: the payload goes under each fallback key, as a commit.
      const auto meta = kvs_of(txn_range(seen.value(), 0));
      const int64_t meta_mod = meta.empty() ? 0 : meta.front().mod_revision;
      const uint64_t version = (meta.empty() ? 0 : parse_version(meta.front().value)) + 1 + rng_() % 9;
      compare.push_back(mod_equals(layout_.meta(), meta_mod));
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
    auto sent = client_.call("/v3/kv/txn", Json{{"compare", std::move(compare)}, {"success", std::move(success)}});
    // Sent again after a lost answer, the compare on the running key keeps
    // it from being applied twice.
    if (!sent.ok() || !sent->value("succeeded", false)) continue;
    after_commit(revision_of(sent.value()));
    return again;
  }
}

Result<void, StorageError> EtcdEngine::queue_finish(std::string_view id, bool success, int64_t now_ms) {
  if (readonly_) return Err{StorageError::write_disabled()};
  const std::string key(id);
  running_.erase(key);
  held_.erase(key);
  if (success) {
    TRY(Json answer, read_call("/v3/kv/deleterange", Json{{"key", base64_encode(layout_.running(id))}}));
    (void)answer;
    return {};
  }
  TRY(bool requeued, requeue(id, now_ms));
  if (requeued && notifier_) notifier_->dequeue_signal().notify_one();
  return {};
}

std::vector<FinishEntry> EtcdEngine::queue_finish_batched(std::span<const QueueFinish> finishes, int64_t now_ms,
                                                          bool* transaction_failed) {
  if (transaction_failed) *transaction_failed = false;
  std::vector<FinishEntry> entries;
  entries.reserve(finishes.size());
  for (const QueueFinish& f : finishes) entries.push_back(queue_finish(f.id, f.success, now_ms));
  return entries;
}

Result<void, StorageError> EtcdEngine::queue_running_keepalive(int64_t now_ms) {
  const std::string deadline = std::to_string(add_ms(now_ms, QUEUE_LEASE_MS));
  for (const std::string& id : running_) {
    const auto it = held_.find(id);
    if (it == held_.end()) continue;
    Held& held = it->second;
    held.record["d"] = deadline;
    const std::string key = layout_.running(id);
    auto sent = client_.call("/v3/kv/txn", Json{{"compare", Json::array({mod_equals(key, held.mod_revision)})},
                                                {"success", {put_op(key, held.record.dump())}}});
    // Best effort: a message not renewed in time is taken back and
    // delivered again, as for a holder that went away.
    if (!sent.ok()) continue;
    if (sent->value("succeeded", false)) {
      held.mod_revision = revision_of(sent.value());
    } else {
      held_.erase(it);  // taken back by another open
    }
  }
  return {};
}

Result<void, StorageError> EtcdEngine::queue_cleanup(int64_t now_ms) {
  auto answer = client_.call("/v3/kv/range", range_request(layout_.running_begin(), layout_.running_end(), 1000));
  if (!answer.ok()) return {};  // best effort: the next cleanup looks again
  for (const Kv& kv : kvs_of(answer.value())) {
    const auto message = parse_message(kv.value);
    if (!message || message->deadline > now_ms) continue;
    const std::string id = kv.key.substr(layout_.running_begin().size());
    auto requeued = requeue(id, now_ms);
    if (!requeued.ok()) return {};
    if (requeued.value() && notifier_) notifier_->dequeue_signal().notify_one();
  }
  return {};
}

}  // namespace kv::etcd
