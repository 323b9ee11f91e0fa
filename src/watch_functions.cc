// startWatch, dequeueNextWatchMessage and endWatch.

#include <string>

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
  promise.reject(ErrorValue::generic("watches are not supported by this build"));
}

void dequeue_watch_body(PendingPromise& promise, uint32_t db_id, uint32_t watch_id, bool logging) {
  if (logging) {
    write_log_line("[napi] dequeue_next_watch_message: db_id=" + std::to_string(db_id) +
                   " watch_id=" + std::to_string(watch_id) + "\n");
  }
  // No watch can be registered until watch streams exist.
  promise.reject(ErrorValue::generic("watch not found"));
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
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  return undefined;
}

}  // namespace kv::js
