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
  auto db_id = args.id(0);
  if (!db_id.ok()) return throw_error(env, db_id.error()), nullptr;
  auto request = request_bytes(env, args[1]);
  if (!request.ok()) return throw_error(env, request.error()), nullptr;
  auto logging = args.boolean(2);
  if (!logging.ok()) return throw_error(env, logging.error()), nullptr;
  return start_promise_call(env, [request = std::move(request).value(), db_id = db_id.value(),
                                  logging = logging.value()](PendingPromise& p) {
    start_watch_body(p, request, db_id, logging);
  });
}

napi_value dequeue_next_watch_message(napi_env env, napi_callback_info info) {
  const Args args(env, info);
  auto db_id = args.id(0);
  if (!db_id.ok()) return throw_error(env, db_id.error()), nullptr;
  auto watch_id = args.id(1);
  if (!watch_id.ok()) return throw_error(env, watch_id.error()), nullptr;
  auto logging = args.boolean(2);
  if (!logging.ok()) return throw_error(env, logging.error()), nullptr;
  return start_promise_call(env, [db_id = db_id.value(), watch_id = watch_id.value(),
                                  logging = logging.value()](PendingPromise& p) {
    dequeue_watch_body(p, db_id, watch_id, logging);
  });
}

napi_value end_watch(napi_env env, napi_callback_info info) {
  const Args args(env, info);
  auto db_id = args.id(0);
  if (!db_id.ok()) return throw_error(env, db_id.error()), nullptr;
  auto watch_id = args.id(1);
  if (!watch_id.ok()) return throw_error(env, watch_id.error()), nullptr;
  auto logging = args.boolean(2);
  if (!logging.ok()) return throw_error(env, logging.error()), nullptr;
  if (logging.value()) {
    write_log_line("[napi] end_watch: db_id=" + std::to_string(db_id.value()) +
                   " watch_id=" + std::to_string(watch_id.value()) + "\n");
  }
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  return undefined;
}

}  // namespace kv::js
