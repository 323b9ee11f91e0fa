// stats: the figures of an open database, for the command-line tool. An
// internal function beside the nine: it resolves
// { entries, queueDue, queueRunning, fileBytes, version }, with the
// version as the 20 lower-case hex characters of the current versionstamp.

#include <string>

#include "src/args.h"
#include "src/functions.h"
#include "src/log.h"
#include "src/promise_call.h"
#include "src/registries.h"

namespace kv::js {

namespace {

std::string hex(const Versionstamp& v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(v.bytes.size() * 2);
  for (const uint8_t b : v.bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

void stats_body(PendingPromise& promise, uint32_t db_id, bool logging) {
  if (logging) write_log_line("[napi] stats: db_id=" + std::to_string(db_id) + "\n");
  auto db = database_registry().get(db_id);
  if (!db) return promise.reject(ErrorValue::generic("db not found"));
  db->stats([promise = std::move(promise)](Result<DatabaseStats, StorageError> stats) mutable {
    if (!stats.ok()) return promise.reject(ErrorValue::from(stats.error()));
    const DatabaseStats& s = stats.value();
    promise.settle(Outcome{Outcome::Record{{
        {"entries", s.entries},
        {"queueDue", s.queue_due},
        {"queueRunning", s.queue_running},
        {"fileBytes", s.file_bytes},
        {"version", hex(s.versionstamp)},
    }}});
  });
}

}  // namespace

napi_value stats(napi_env env, napi_callback_info info) {
  const Args args(env, info);
  ARG_OR_THROW(const uint32_t db_id, args.id(0));
  ARG_OR_THROW(const bool logging, args.boolean(1));
  return start_promise_call(env, [=](PendingPromise& p) { stats_body(p, db_id, logging); });
}

}  // namespace kv::js
