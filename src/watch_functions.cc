// startWatch, dequeueNextWatchMessage and endWatch.
//
// A watch's stream lives in the WatchRegistry between polls. A
// dequeueNextWatchMessage takes it out while it waits for the next item
// (so a second concurrent call finds no watch, and endWatch meanwhile does
// nothing), and puts it back when its report reaches the caller's
// JavaScript thread. Waiting occupies no thread: the stream calls back when
// its item is ready, on the thread that made it.
//
// A poll whose environment ends before its report arrives takes the stream
// with it: nobody is left to receive the report, and a stream put back then
// would stay in the registry for the rest of the process, keeping its
// database's request channel and its subscriptions alive after the
// database closed.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "proto/convert.h"
#include "proto/encode.h"

#include "proto/decode.h"
#include "proto/render.h"
#include "src/args.h"
#include "src/functions.h"
#include "src/log.h"
#include "src/promise_call.h"
#include "src/registries.h"

namespace kv::js {

namespace {

void start_watch_body(PendingPromise& promise, const std::string& request, uint32_t db_id, bool logging) {
  auto decoded = pb::decode_watch(request);
  if (!decoded.ok()) return promise.reject(ErrorValue::generic(decoded.error().text));
  if (logging) {
    write_log_line("[napi] start_watch: db_id=" + std::to_string(db_id) +
                   " watch_pb=" + pb::render(decoded.value()) + "\n");
  }
  auto db = database_registry().get(db_id);
  if (!db) return promise.reject(ErrorValue::generic("db not found"));
  std::vector<std::string> keys;
  keys.reserve(decoded.value().keys.size());
  for (const pb::WatchKey& k : decoded.value().keys) keys.emplace_back(k.key);
  WatchStream stream = db->watch(std::move(keys));
  const uint32_t watch_id = watch_ids().next();
  watch_registry().insert(watch_id, std::move(stream));
  promise.settle(Outcome{Outcome::Uint32{watch_id}});
}

// What a poll of the stream gives JavaScript: a report goes out as
// WatchOutput bytes and the stream back into the registry as the report
// is delivered; the end and an error leave the watch gone.
void settle_item(PendingPromise& promise, uint32_t watch_id, WatchStream stream, WatchItem& item) {
  if (auto* report = std::get_if<WatchReport>(&item)) {
    return promise.settle(Outcome{Outcome::Bytes{pb::encode(watch_output(*report))}},
                          [watch_id, stream = std::move(stream)]() mutable {
                            watch_registry().insert(watch_id, std::move(stream));
                          });
  }
  if (auto* error = std::get_if<JsErrorBox>(&item)) return promise.reject(ErrorValue::generic(error->message));
  promise.settle(Outcome{Outcome::Undefined{}});
}

void dequeue_watch_body(PendingPromise& promise, uint32_t db_id, uint32_t watch_id, bool logging) {
  if (logging) {
    write_log_line("[napi] dequeue_next_watch_message: db_id=" + std::to_string(db_id) +
                   " watch_id=" + std::to_string(watch_id) + "\n");
  }
  auto stream = watch_registry().remove(watch_id);
  if (!stream) return promise.reject(ErrorValue::generic("watch not found"));
  std::move(*stream).next([promise = std::move(promise), watch_id](WatchStream s, WatchItem item) mutable {
    run_guarded(promise, [&](PendingPromise& p) { settle_item(p, watch_id, std::move(s), item); });
  });
}

}  // namespace

napi_value start_watch(napi_env env, napi_callback_info info) {
  const Args args(env, info);
  ARG_OR_THROW(const uint32_t db_id, args.id(0));
  ARG_OR_THROW(std::string request, request_bytes(env, args[1]));
  ARG_OR_THROW(const bool logging, args.boolean(2));
  return start_promise_call(env, [request = std::move(request), db_id, logging](PendingPromise& p) {
    start_watch_body(p, request, db_id, logging);
  });
}

napi_value dequeue_next_watch_message(napi_env env, napi_callback_info info) {
  const Args args(env, info);
  ARG_OR_THROW(const uint32_t db_id, args.id(0));
  ARG_OR_THROW(const uint32_t watch_id, args.id(1));
  ARG_OR_THROW(const bool logging, args.boolean(2));
  return start_promise_call(env, [=](PendingPromise& p) { dequeue_watch_body(p, db_id, watch_id, logging); });
}

napi_value end_watch(napi_env env, napi_callback_info info) {
  const Args args(env, info);
  ARG_OR_THROW(const uint32_t db_id, args.id(0));
  ARG_OR_THROW(const uint32_t watch_id, args.id(1));
  ARG_OR_THROW(const bool logging, args.boolean(2));
  if (logging) {
    write_log_line("[napi] end_watch: db_id=" + std::to_string(db_id) + " watch_id=" + std::to_string(watch_id) + "\n");
  }
  // The removed stream is released here, after the registry's lock: its
  // subscriptions end with it.
  watch_registry().remove(watch_id);
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  return undefined;
}

}  // namespace kv::js
