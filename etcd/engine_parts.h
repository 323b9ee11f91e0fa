// Pieces the etcd engine's files share: the JSON forms of etcd's requests
// and answers, the stored form of queue messages, and the engine's
// limits and time budgets.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/random.h"
#include "etcd/client.h"

namespace kv::etcd {

// How long an operation keeps trying while the cluster elects a leader or
// a member is away, before it gives up with an error.
inline constexpr auto kBudget = std::chrono::seconds(15);
// How long a commit whose answer was lost keeps trying to learn whether it
// happened: answering "failed" for a commit that did happen would be a
// guess, so this waits out much longer outages than kBudget.
inline constexpr auto kResolveBudget = std::chrono::seconds(120);
// Below etcd's default limits: 128 operations in one list of a
// transaction, 1.5 MiB per request.
inline constexpr size_t kMaxOps = 120;
inline constexpr size_t kMaxTxnBytes = size_t{1} << 20;
inline constexpr int64_t kNoExpiry = -1;
// Best-effort upkeep that could not reach the cluster looks again this
// much later.
inline constexpr int64_t kUpkeepRetryMs = 1000;

// Sleeps a little longer after each failed attempt (up to 200 ms).
void pause_briefly(int attempt);

Json range_request(std::string_view key, std::string_view end, int64_t limit = 0, bool reverse = false,
                   int64_t revision = 0, bool keys_only = false);
Json range_op(Json request);
Json put_op(std::string_view key, std::string_view value, int64_t lease = 0);
Json delete_op(std::string_view key);
// A compare: the key's modification revision is `revision` (0: absent).
Json mod_equals(std::string_view key, int64_t revision);
// `ops` spread over nested transactions (which always succeed) so that the
// top list holds at most kMaxOps - `reserved` of them and every nested list
// fits what etcd's --max-txn-ops leaves it: any number of operations goes
// into one transaction on a cluster with the default limit.
std::vector<Json> nest(std::vector<Json> ops, size_t reserved);

struct Kv {
  std::string key;
  std::string value;
  int64_t mod_revision = 0;
};
// The keys and values of a range answer.
std::vector<Kv> kvs_of(const Json& range_response);
// The range answer at `i` of a transaction's answer (empty if none).
const Json& txn_range(const Json& txn, size_t i);
int64_t revision_of(const Json& answer);
uint64_t parse_version(std::string_view text);
// 32 hex digits from `rng`.
std::string hex_id(Xoshiro256& rng);
StorageError storage_error(const std::string& message);
// a + b, held at the ends of the range.
int64_t add_ms(int64_t a, int64_t b);

// A message's stored form, queued or running (JSON):
//   {"p": payload, "s": [delays left, ms], "k": [fallback keys], "d": lease end (running only)}
// with payload and keys in base64.
Json message_record(std::string_view payload, const std::vector<uint64_t>& schedule,
                    const std::vector<std::string>& keys);
struct ParsedMessage {
  std::string payload;
  std::vector<uint64_t> schedule;
  std::vector<std::string> keys;
  int64_t deadline = 0;
};
std::optional<ParsedMessage> parse_message(std::string_view text);

}  // namespace kv::etcd
