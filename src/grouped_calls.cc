// snapshotReadGroup and atomicWriteGroup (internal, for the store layer):
// several snapshotRead or atomicWrite requests in one call, with one
// promise and one result Buffer for all of them.
//
//   snapshotReadGroup(dbId, requests: Buffer[]) -> Promise<[Buffer, errors]>
//   atomicWriteGroup(dbId, requests: Buffer[])  -> Promise<[Buffer, errors]>
//
// Each request is served exactly as the single call would serve it, with
// its own outcome: the Buffer holds, for each request in order, a 4-byte
// little-endian length and then that many bytes of its result message
// (SnapshotReadOutput or AtomicWriteOutput); a request that failed has the
// length 0xFFFFFFFF and no bytes, and its error is at its index in
// `errors` (undefined when none failed). Nothing is logged: a store that
// logs uses the single calls.
//
// The reads travel to the readers together (so that those queued at one
// reader share a read transaction), the writes to the primary together
// (so that they are committed as one group); each request is decoded and
// converted on the worker just before it is served, as the single calls
// do, and the last answer to arrive assembles the result.

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "proto/convert.h"
#include "proto/decode.h"
#include "proto/encode.h"
#include "proto/output_buffer.h"
#include "src/args.h"
#include "src/functions.h"
#include "src/promise_call.h"
#include "src/registries.h"

namespace kv::js {

namespace {

constexpr uint32_t kFailed = 0xFFFFFFFF;

struct ReadGroupKind {
  static constexpr CallKind kCall = CallKind::Read;
  using Input = std::vector<ReadRange>;
  using Answer = EncodedReadAnswer;

  static Result<Input, ErrorValue> decode_and_convert(std::string_view bytes) {
    auto decoded = pb::decode_snapshot_read(bytes);
    if (!decoded.ok()) return Err{ErrorValue::generic(std::move(decoded).error().text)};
    auto ranges = convert_snapshot_read(decoded.value());
    if (!ranges.ok()) return Err{ErrorValue::generic(std::string(convert_error_text(ranges.error())))};
    return std::move(ranges).value();
  }
  static Result<pb::EncodedBytes, ErrorValue> result_bytes(Answer& answer) {
    if (!answer.ok()) return Err{ErrorValue::from(answer.error())};
    return std::move(answer.value().bytes);
  }
};

struct WriteGroupKind {
  static constexpr CallKind kCall = CallKind::Write;
  using Input = AtomicWrite;
  using Answer = WriteAnswer;

  static Result<Input, ErrorValue> decode_and_convert(std::string_view bytes) {
    auto decoded = pb::decode_atomic_write(bytes);
    if (!decoded.ok()) return Err{ErrorValue::generic(std::move(decoded).error().text)};
    auto write = convert_atomic_write(decoded.value());
    if (!write.ok()) return Err{ErrorValue::generic(std::string(convert_error_text(write.error())))};
    return std::move(write).value();
  }
  static Result<pb::EncodedBytes, ErrorValue> result_bytes(Answer& answer) {
    if (!answer.ok()) return Err{ErrorValue::from(answer.error())};
    return pb::encode(atomic_write_output(answer.value()));
  }
};

// One group call in progress, shared by its members' prepare steps and
// replies. Each member's fields are touched by one thread at a time: its
// prepare and its reply run on the worker that serves it (or the reply on
// the thread that drops it), and the last reply to count down assembles.
struct GroupCall {
  enum class Stage : uint8_t { Fresh, Prepared, Refused };
  struct Member {
    std::string request;
    Stage stage = Stage::Fresh;
    std::optional<pb::EncodedBytes> bytes;
    std::optional<ErrorValue> error;
  };

  PendingPromise promise;
  std::vector<Member> members;
  std::atomic<size_t> left;

  GroupCall(PendingPromise p, std::vector<std::string> requests)
      : promise(std::move(p)), members(requests.size()), left(requests.size()) {
    for (size_t i = 0; i < requests.size(); ++i) members[i].request = std::move(requests[i]);
  }

  // Member `i` has its outcome; the last one settles the promise.
  void finished() {
    if (left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    size_t size = 0;
    for (const Member& m : members) size += 4 + (m.bytes ? m.bytes->size : 0);
    Outcome::Group group;
    group.bytes.data.reset(pb::allocate_output(size));
    group.bytes.size = size;
    uint8_t* out = group.bytes.data.get();
    for (size_t i = 0; i < members.size(); ++i) {
      Member& m = members[i];
      const uint32_t length = m.bytes ? static_cast<uint32_t>(m.bytes->size) : kFailed;
      for (int b = 0; b < 4; ++b) *out++ = static_cast<uint8_t>(length >> (8 * b));
      if (m.bytes) {
        if (m.bytes->size > 0) std::memcpy(out, m.bytes->data.get(), m.bytes->size);
        out += m.bytes->size;
      } else {
        group.errors.emplace_back(i, m.error ? std::move(*m.error) : ErrorValue::generic(kPanicText));
      }
    }
    promise.settle(Outcome{std::move(group)});
  }
};

template <class Kind>
Prepare<typename Kind::Input> prepare_member(std::shared_ptr<GroupCall> call, size_t i) {
  return [call = std::move(call), i]() -> std::optional<typename Kind::Input> {
    GroupCall::Member& m = call->members[i];
    if (i == 0) call->promise.service_started();
    auto input = Kind::decode_and_convert(m.request);
    if (!input.ok()) {
      m.stage = GroupCall::Stage::Refused;
      m.error = std::move(input).error();
      call->finished();
      return std::nullopt;
    }
    m.stage = GroupCall::Stage::Prepared;
    return std::move(input).value();
  };
}

template <class Kind>
auto member_done(std::shared_ptr<GroupCall> call, size_t i) {
  return [call = std::move(call), i](typename Kind::Answer answer) mutable {
    GroupCall::Member& m = call->members[i];
    if (m.stage == GroupCall::Stage::Refused) return;  // already counted
    if (m.stage == GroupCall::Stage::Fresh) {
      // Dropped before it was decoded (the database closed): a broken
      // request still reports its own error first.
      auto input = Kind::decode_and_convert(m.request);
      m.error = input.ok() ? ErrorValue::from(answer.error()) : std::move(input).error();
    } else {
      auto bytes = Kind::result_bytes(answer);
      if (bytes.ok()) {
        m.bytes = std::move(bytes).value();
      } else {
        m.error = std::move(bytes).error();
      }
    }
    call->finished();
  };
}

Result<std::vector<std::string>, ErrorValue> request_list(napi_env env, napi_value list) {
  bool is_array = false;
  if (napi_status s = napi_is_array(env, list, &is_array); s != napi_ok || !is_array) {
    return Err{ErrorValue{napi_array_expected, "An array of requests expected", {}}};
  }
  uint32_t n = 0;
  if (napi_status s = napi_get_array_length(env, list, &n); s != napi_ok) {
    return Err{ErrorValue{s, "An array of requests expected", {}}};
  }
  std::vector<std::string> out;
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    napi_value item = nullptr;
    if (napi_status s = napi_get_element(env, list, i, &item); s != napi_ok) {
      return Err{ErrorValue{s, "An array of requests expected", {}}};
    }
    TRY(std::string bytes, request_bytes(env, item));
    out.push_back(std::move(bytes));
  }
  return out;
}

template <class Kind, class Send>
napi_value start_group(napi_env env, napi_callback_info info, Send send) {
  const Args args(env, info);
  ARG_OR_THROW(const uint32_t db_id, args.id(0));
  ARG_OR_THROW(std::vector<std::string> requests, request_list(env, args[1]));

  napi_value promise = nullptr;
  ARG_OR_THROW(PendingPromise pending, PendingPromise::create(env, &promise, true, Kind::kCall));
  const size_t n = requests.size();
  auto call = std::make_shared<GroupCall>(std::move(pending), std::move(requests));
  if (n == 0) {
    call->left = 1;
    call->finished();
    return promise;
  }
  auto db = database_registry().get(db_id);
  if (!db) {
    // Each request's own error first, as the single calls report them.
    for (size_t i = 0; i < n; ++i) {
      GroupCall::Member& m = call->members[i];
      auto input = Kind::decode_and_convert(m.request);
      m.error = input.ok() ? ErrorValue::generic("db not found") : std::move(input).error();
      call->finished();
    }
    return promise;
  }
  send(*db, call, n);
  return promise;
}

}  // namespace

napi_value snapshot_read_group(napi_env env, napi_callback_info info) {
  return start_group<ReadGroupKind>(env, info, [](const KvDatabase& db, const std::shared_ptr<GroupCall>& call,
                                                  size_t n) {
    std::vector<KvDatabase::EncodedRead> reads;
    reads.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      reads.push_back({prepare_member<ReadGroupKind>(call, i), member_done<ReadGroupKind>(call, i)});
    }
    db.snapshot_read_encoded_many(std::move(reads));
  });
}

napi_value atomic_write_group(napi_env env, napi_callback_info info) {
  return start_group<WriteGroupKind>(env, info, [](const KvDatabase& db, const std::shared_ptr<GroupCall>& call,
                                                   size_t n) {
    std::vector<KvDatabase::PreparedWrite> writes;
    writes.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      writes.push_back({prepare_member<WriteGroupKind>(call, i), member_done<WriteGroupKind>(call, i)});
    }
    db.atomic_write_many(std::move(writes));
  });
}

}  // namespace kv::js
