// snapshotRead and atomicWrite: request bytes -> decode -> convert and
// limit -> database service -> result message -> encoded Buffer.
//
// On the JavaScript thread only the arguments are converted; the body runs
// on the task runtime up to the hand-off to the database's worker, and the
// worker's reply continuation builds, encodes and hands over the result.
// The request Buffer stays pinned until the promise settles: the decoded
// and converted request are views into its bytes.

#include <string>

#include "proto/convert.h"
#include "proto/decode.h"
#include "proto/encode.h"
#include "proto/render.h"
#include "src/args.h"
#include "src/functions.h"
#include "src/log.h"
#include "src/promise_call.h"
#include "src/registries.h"

namespace kv::js {

namespace {

// Converted arguments shared by both functions.
struct DataPathArgs {
  uint32_t db_id;
  PinnedBuffer request;
  bool logging;
};

Result<DataPathArgs, ErrorValue> convert_args(const Args& args) {
  TRY(uint32_t db_id, args.id(0));
  TRY(PinnedBuffer request, PinnedBuffer::pin(args.env(), args[1]));
  auto logging = args.boolean(2);
  if (!logging.ok()) {
    request.release(args.env());
    return Err{std::move(logging).error()};
  }
  return DataPathArgs{db_id, std::move(request), logging.value()};
}

ErrorValue db_not_found() { return ErrorValue::generic("db not found"); }

void snapshot_read_body(PendingPromise& promise, uint32_t db_id, bool logging) {
  auto decoded = pb::decode_snapshot_read(promise.held().bytes());
  if (!decoded.ok()) return promise.reject(ErrorValue::generic(decoded.error().text));
  if (logging) {
    write_log_line("[napi] snapshot_read: db_id=" + std::to_string(db_id) +
                   " snapshot_read_pb=" + pb::render(decoded.value()) + "\n");
  }
  auto ranges = convert_snapshot_read(decoded.value());
  if (!ranges.ok()) return promise.reject(ErrorValue::generic(std::string(convert_error_text(ranges.error()))));
  auto db = database_registry().get(db_id);
  if (!db) return promise.reject(db_not_found());

  db->snapshot_read(
      std::move(ranges).value(),
      [promise = std::move(promise), logging](Result<SnapshotReadResult, SqliteBackendError> read) mutable {
        run_guarded(promise, [&](PendingPromise& p) {
          if (!read.ok()) return p.reject(ErrorValue::from(read.error()));
          const pb::SnapshotReadOutput output = snapshot_read_output(read.value().ranges);
          if (logging) write_log_line("[napi] snapshot_read: output_pb=" + pb::render(output) + "\n");
          p.settle(Outcome{Outcome::Bytes{pb::encode(output)}});
        });
      });
}

void atomic_write_body(PendingPromise& promise, uint32_t db_id, bool logging) {
  auto decoded = pb::decode_atomic_write(promise.held().bytes());
  if (!decoded.ok()) return promise.reject(ErrorValue::generic(decoded.error().text));
  if (logging) {
    write_log_line("[napi] atomic_write: db_id=" + std::to_string(db_id) +
                   " atomic_write_pb=" + pb::render(decoded.value()) + "\n");
  }
  auto write = convert_atomic_write(decoded.value());
  if (!write.ok()) return promise.reject(ErrorValue::generic(std::string(convert_error_text(write.error()))));
  auto db = database_registry().get(db_id);
  if (!db) return promise.reject(db_not_found());

  db->atomic_write(
      std::move(write).value(),
      [promise = std::move(promise), db_id, logging](WriteAnswer answer) mutable {
        run_guarded(promise, [&](PendingPromise& p) {
          if (!answer.ok()) return p.reject(ErrorValue::from(answer.error()));
          const pb::AtomicWriteOutput output = atomic_write_output(answer.value());
          if (logging) {
            write_log_line("[napi] atomic_write: db_id=" + std::to_string(db_id) +
                           " output_pb=" + pb::render(output) + "\n");
          }
          p.settle(Outcome{Outcome::Bytes{pb::encode(output)}});
        });
      });
}

}  // namespace

napi_value snapshot_read(napi_env env, napi_callback_info info) {
  const Args args(env, info);
  auto converted = convert_args(args);
  if (!converted.ok()) {
    throw_error(env, converted.error());
    return nullptr;
  }
  auto& a = converted.value();
  return start_promise_call(
      env,
      [db_id = a.db_id, logging = a.logging](PendingPromise& p) { snapshot_read_body(p, db_id, logging); },
      std::move(a.request));
}

napi_value atomic_write(napi_env env, napi_callback_info info) {
  const Args args(env, info);
  auto converted = convert_args(args);
  if (!converted.ok()) {
    throw_error(env, converted.error());
    return nullptr;
  }
  auto& a = converted.value();
  return start_promise_call(
      env,
      [db_id = a.db_id, logging = a.logging](PendingPromise& p) { atomic_write_body(p, db_id, logging); },
      std::move(a.request));
}

}  // namespace kv::js
