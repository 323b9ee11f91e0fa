// snapshotRead and atomicWrite: request bytes -> decode -> convert and
// limit -> database service -> result message -> encoded Buffer.
//
// Where each step runs: the JavaScript thread converts the arguments and,
// when the database id is registered, hands the call straight to the
// database's worker, which decodes, logs and converts the request just
// before serving it and then builds, encodes and hands over the result.
// So a call crosses two threads (JavaScript -> worker -> JavaScript) and
// calls on different databases never wait for each other. When the id is
// not registered, the task runtime decodes and converts (their errors come
// first) and then reports "db not found". A call dropped by a closing
// database before it was decoded is decoded on the task runtime, so that a
// broken request still reports its own error first.
//
// A read whose result is not logged is encoded on the worker while it is
// read (service/encoded_read.h); a logged one is built as its message,
// which the log line renders, and then encoded.
//
// The decoded and converted request are views into the call's copy of the
// request bytes, which lives as long as the call.

#include <memory>
#include <string>
#include <variant>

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

// What differs between the two functions.
struct ReadKind {
  static constexpr CallKind kCall = CallKind::Read;
  using Input = std::vector<ReadRange>;
  // The entries when the result is logged (its log line renders the
  // message); otherwise the result encoded while it was read, which
  // copies each value once on its way from SQLite to the result bytes.
  using Output = std::variant<SnapshotReadResult, EncodedSnapshotRead>;
  using Answer = Result<Output, StorageError>;

  static Result<Input, ErrorValue> decode_and_convert(std::string_view bytes, uint32_t db_id, bool logging) {
    auto decoded = pb::decode_snapshot_read(bytes);
    if (!decoded.ok()) return Err{ErrorValue::generic(std::move(decoded).error().text)};
    if (logging) {
      write_log_line("[napi] snapshot_read: db_id=" + std::to_string(db_id) +
                     " snapshot_read_pb=" + pb::render(decoded.value()) + "\n");
    }
    auto ranges = convert_snapshot_read(decoded.value());
    if (!ranges.ok()) return Err{ErrorValue::generic(std::string(convert_error_text(ranges.error())))};
    return std::move(ranges).value();
  }

  template <class In, class Done>
  static void submit(const KvDatabase& db, In&& input, Done&& done, bool logging) {
    if (logging) {
      db.snapshot_read(std::forward<In>(input), as_answer<SnapshotReadResult>(std::forward<Done>(done)));
    } else {
      db.snapshot_read_encoded(std::forward<In>(input), as_answer<EncodedSnapshotRead>(std::forward<Done>(done)));
    }
  }

  template <class T, class Done>
  static auto as_answer(Done done) {
    return [done = std::move(done)](Result<T, StorageError> read) mutable {
      if (!read.ok()) return done(Answer(Err{std::move(read).error()}));
      done(Answer(Output(std::in_place_type<T>, std::move(read).value())));
    };
  }

  static void finish(PendingPromise& promise, uint32_t, bool logging, Answer& read) {
    if (!read.ok()) return promise.reject(ErrorValue::from(read.error()));
    if (auto* encoded = std::get_if<EncodedSnapshotRead>(&read.value())) {
      return promise.settle(Outcome{Outcome::Bytes{std::move(encoded->bytes)}});
    }
    const pb::SnapshotReadOutput output = snapshot_read_output(std::get<SnapshotReadResult>(read.value()).ranges);
    if (logging) write_log_line("[napi] snapshot_read: output_pb=" + pb::render(output) + "\n");
    promise.settle(Outcome{Outcome::Bytes{pb::encode(output)}});
  }
};

struct WriteKind {
  static constexpr CallKind kCall = CallKind::Write;
  using Input = AtomicWrite;
  using Answer = WriteAnswer;

  static Result<Input, ErrorValue> decode_and_convert(std::string_view bytes, uint32_t db_id, bool logging) {
    auto decoded = pb::decode_atomic_write(bytes);
    if (!decoded.ok()) return Err{ErrorValue::generic(std::move(decoded).error().text)};
    if (logging) {
      write_log_line("[napi] atomic_write: db_id=" + std::to_string(db_id) +
                     " atomic_write_pb=" + pb::render(decoded.value()) + "\n");
    }
    auto write = convert_atomic_write(decoded.value());
    if (!write.ok()) return Err{ErrorValue::generic(std::string(convert_error_text(write.error())))};
    return std::move(write).value();
  }

  template <class In, class Done>
  static void submit(const KvDatabase& db, In&& input, Done&& done, bool) {
    db.atomic_write(std::forward<In>(input), std::forward<Done>(done));
  }

  static void finish(PendingPromise& promise, uint32_t db_id, bool logging, Answer& answer) {
    if (!answer.ok()) return promise.reject(ErrorValue::from(answer.error()));
    const pb::AtomicWriteOutput output = atomic_write_output(answer.value());
    if (logging) {
      write_log_line("[napi] atomic_write: db_id=" + std::to_string(db_id) +
                     " output_pb=" + pb::render(output) + "\n");
    }
    promise.settle(Outcome{Outcome::Bytes{pb::encode(output)}});
  }
};

// One call in progress, shared by its prepare step and its reply.
struct DataCall {
  PendingPromise promise;
  std::string request;
  uint32_t db_id;
  bool logging;
  enum class Stage { Fresh, Prepared, Refused } stage = Stage::Fresh;
};

template <class Kind>
Result<typename Kind::Input, ErrorValue> decode_and_convert(const DataCall& call) {
  return Kind::decode_and_convert(call.request, call.db_id, call.logging);
}

// The reply of the service: the result, or a call dropped before its
// request was even decoded (the database was closed).
template <class Kind>
auto reply_to(std::shared_ptr<DataCall> call) {
  return [call = std::move(call)](typename Kind::Answer answer) mutable {
    if (call->stage == DataCall::Stage::Refused) return;
    if (call->stage == DataCall::Stage::Fresh) {
      TaskRuntime::spawn([call = std::move(call), answer = std::move(answer)]() mutable {
        run_guarded(call->promise, [&](PendingPromise& p) {
          auto input = decode_and_convert<Kind>(*call);
          p.reject(input.ok() ? ErrorValue::from(answer.error()) : std::move(input).error());
        });
      });
      return;
    }
    run_guarded(call->promise, [&](PendingPromise& p) { Kind::finish(p, call->db_id, call->logging, answer); });
  };
}

// Runs on the worker just before the request is served.
template <class Kind>
auto prepare_on_worker(std::shared_ptr<DataCall> call) {
  return [call = std::move(call)]() -> std::optional<typename Kind::Input> {
    std::optional<typename Kind::Input> out;
    run_guarded(call->promise, [&](PendingPromise& p) {
      p.service_started();
      auto input = decode_and_convert<Kind>(*call);
      if (!input.ok()) {
        call->stage = DataCall::Stage::Refused;
        return p.reject(std::move(input).error());
      }
      call->stage = DataCall::Stage::Prepared;
      out.emplace(std::move(input).value());
    });
    if (!out) call->stage = DataCall::Stage::Refused;
    return out;
  };
}

// The id is not registered (yet): decode and convert on the task runtime,
// then look it up again.
template <class Kind>
void run_unregistered(std::shared_ptr<DataCall> call) {
  auto input = decode_and_convert<Kind>(*call);
  if (!input.ok()) return call->promise.reject(std::move(input).error());
  auto db = database_registry().get(call->db_id);
  if (!db) return call->promise.reject(ErrorValue::generic("db not found"));
  call->stage = DataCall::Stage::Prepared;
  const bool logging = call->logging;
  Kind::submit(*db, std::move(input).value(), reply_to<Kind>(std::move(call)), logging);
}

template <class Kind>
napi_value start_call(napi_env env, napi_callback_info info) {
  const Args args(env, info);
  ARG_OR_THROW(const uint32_t db_id, args.id(0));
  ARG_OR_THROW(std::string request, request_bytes(env, args[1]));
  ARG_OR_THROW(const bool logging, args.boolean(2));

  napi_value promise = nullptr;
  ARG_OR_THROW(PendingPromise pending, PendingPromise::create(env, &promise, true, Kind::kCall));
  auto call = std::make_shared<DataCall>(DataCall{std::move(pending), std::move(request), db_id, logging});

  if (auto db = database_registry().get(call->db_id)) {
    Kind::submit(*db, Prepare<typename Kind::Input>(prepare_on_worker<Kind>(call)), reply_to<Kind>(call),
                 logging);
  } else {
    TaskRuntime::spawn([call = std::move(call)]() mutable {
      run_guarded(call->promise, [&](PendingPromise&) { run_unregistered<Kind>(call); });
    });
  }
  return promise;
}

}  // namespace

napi_value snapshot_read(napi_env env, napi_callback_info info) { return start_call<ReadKind>(env, info); }
napi_value atomic_write(napi_env env, napi_callback_info info) { return start_call<WriteKind>(env, info); }

}  // namespace kv::js
