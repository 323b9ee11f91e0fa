/*
 * Builds the JSON bodies for etcd's key-value requests and turns the answers back into plain
 * structs. The single operations go into a transaction's operation list, which nest folds into
 * nested transactions when it is too long; range answers come back out through txn_range and
 * kvs_of. Keys and values travel as base64, and request integers as decimal strings. Queue
 * messages have their own record format, whose writer and parser must agree on the field names.
 */
#include "etcd/engine_parts.h"

#include <algorithm>
#include <charconv>
#include <thread>
#include <utility>

#include "etcd/base64.h"

namespace kv::etcd {

// Grows by 20 ms per attempt: 20 ms for attempt 0, 100 ms for attempt 4, and 200 ms from attempt 9
// on.
void pause_briefly(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20 * (attempt + 1), 200)));
}

Json range_request(std::string_view key, std::string_view end, int64_t limit, bool reverse,
                   int64_t revision, bool keys_only) {
  Json r = {{"key", base64_encode(key)}};
  // Without a range_end etcd reads the single key.
  if (!end.empty()) r["range_end"] = base64_encode(end);
  if (limit > 0) r["limit"] = std::to_string(limit);
  if (reverse) {
    r["sort_order"] = "DESCEND";
    r["sort_target"] = "KEY";
  }
  // Left out for 0, which makes etcd read at its current revision.
  if (revision > 0) r["revision"] = std::to_string(revision);
  if (keys_only) r["keys_only"] = true;
  return r;
}

Json range_op(Json request) { return {{"request_range", std::move(request)}}; }

Json put_op(std::string_view key, std::string_view value, int64_t lease) {
  Json r = {{"key", base64_encode(key)}, {"value", base64_encode(value)}};
  if (lease != 0) r["lease"] = std::to_string(lease);
  return {{"request_put", std::move(r)}};
}

Json delete_op(std::string_view key) { return {{"request_delete_range", {{"key", base64_encode(key)}}}}; }

// A revision of 0 holds just when the key does not exist, since etcd gives absent keys that mod
// revision.
Json mod_equals(std::string_view key, int64_t revision) {
  return {{"key", base64_encode(key)},
          {"target", "MOD"},
          {"result", "EQUAL"},
          {"mod_revision", std::to_string(revision)}};
}

namespace {

// Lays `ops` out as the operation list of a transaction level whose lists
// may hold `budget` operations, `reserved` of them the caller's own. etcd
// counts a nested transaction's list against what its parent's list left
// (budget minus the parent's length), so wide lists are split into as few
// nested transactions as fit, and nested again when even those do not.
std::vector<Json> pack(std::vector<Json> ops, size_t budget, size_t reserved) {
  const size_t n = ops.size();
  if (n + reserved <= budget) return ops;
  size_t groups = 0;
  // Takes the smallest group count whose chunks fit in what this list leaves over. With budget 10,
  // reserved 1 and 15 operations, k=2 needs chunks of 8 but leaves 7; k=3 needs 5 and leaves 6, so
  // three groups of 5 result.
  for (size_t k = 1; k + reserved < budget; ++k) {
    if ((n + k - 1) / k <= budget - k - reserved) {
      groups = k;
      break;
    }
  }
  if (groups == 0) groups = (budget - reserved) / 2;  // one level deeper
  const size_t inner = budget - groups - reserved;
  const size_t per = (n + groups - 1) / groups;
  std::vector<Json> out;
  for (size_t i = 0; i < n; i += per) {
    std::vector<Json> chunk(std::make_move_iterator(ops.begin() + static_cast<ptrdiff_t>(i)),
                            std::make_move_iterator(ops.begin() + static_cast<ptrdiff_t>(std::min(n, i + per))));
    Json list = Json::array();
    for (Json& op : pack(std::move(chunk), inner, 0)) list.push_back(std::move(op));
    // No compare is given, so etcd always runs the success list.
    out.push_back({{"request_txn", {{"success", std::move(list)}}}});
  }
  return out;
}

}  // namespace

// Operations keep their order, but once folded their answers sit inside nested responses, where a
// flat index no longer finds them.
std::vector<Json> nest(std::vector<Json> ops, size_t reserved) { return pack(std::move(ops), kMaxOps, reserved); }

// A missing list gives an empty result, and a field that fails to decode becomes an empty string.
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

// Returns a reference into `txn`, which must outlive it. A missing response gives an empty object,
// which kvs_of reads as no keys.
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
  // Text without leading digits, or too large a number, leaves 0.
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

std::string hex_id(Xoshiro256& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 2; ++i) {
    const uint64_t v = rng();
    // Lowest four bits first; two draws of 16 digits make 32 characters.
    for (int k = 0; k < 16; ++k) out.push_back(kHex[(v >> (4 * k)) & 0xf]);
  }
  return out;
}

StorageError storage_error(const std::string& message) { return StorageError::generic("Error", message); }

Json message_record(std::string_view payload, const std::vector<uint64_t>& schedule,
                    const std::vector<std::string>& keys) {
  Json k = Json::array();
  for (const std::string& key : keys) k.push_back(base64_encode(key));
  return {{"p", base64_encode(payload)}, {"s", schedule}, {"k", std::move(k)}};
}

std::optional<ParsedMessage> parse_message(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ParsedMessage m;
  auto payload = base64_decode(j.value("p", std::string()));
  if (!payload) return std::nullopt;
  m.payload = std::move(*payload);
  const Json& s = j.value("s", Json::array());
  for (const Json& d : s) {
    // Refuses negative and fractional delays instead of converting them.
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
  // Addition overflows only when both operands have the same sign, so the sign of b tells which
  // limit to clamp to.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

}  // namespace kv::etcd
