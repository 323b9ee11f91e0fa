// PendingPromise: the JavaScript-thread end of one promise-returning call.
//
// Made on the JavaScript thread with the promise it will settle; settled
// once, from any thread, with an Outcome, which the JavaScript thread turns
// into the resolution value (or the rejection error) of the promise.
//
// Settlements queue in one channel per JavaScript environment (made at
// module registration, see SettlementChannel). While the event loop polls
// for quick results (loop_spin.h), it takes them from the queue at each
// turn; otherwise the channel's thread-safe function wakes the loop. The
// function is referenced (keeps the event loop alive) exactly while some
// promise of that environment is pending (of those made to keep it
// alive). One shared channel instead of one
// per call keeps the JavaScript thread's work per call small: no handle to
// create and close, and completions that arrive together are settled in
// one turn of the event loop.
//
// Environment teardown: once the environment's thread-safe function is
// finalised, settling only frees the outcome. A lock shared with the
// finaliser makes sure no thread calls into a finalised thread-safe
// function.
//
// Thread-safety: move-only; settle() may run on any thread, once.
#pragma once

#include <node_api.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "proto/encode.h"
#include "proto/result.h"
#include "service/unique_function.h"
#include "src/js_error.h"
#include "src/loop_spin.h"

namespace kv::js {

struct Outcome {
  struct Undefined {};
  struct Uint32 {
    uint32_t value;
  };
  // A Buffer over encoded result bytes, handed over without copying.
  struct Bytes {
    pb::EncodedBytes bytes;
  };
  // The result object of dequeueNextMessage: { bytes, messageId }.
  struct Message {
    std::string payload;
    uint32_t message_id;
  };
  // A plain object of named numbers and strings, members in this order.
  struct Record {
    struct Member {
      const char* name;
      std::variant<int64_t, std::string> value;
    };
    std::vector<Member> members;
  };
  // The result of a group call: [Buffer, errors], `errors` a sparse array
  // of the failed members' errors by index, or undefined when none failed.
  struct Group {
    pb::EncodedBytes bytes;
    std::vector<std::pair<size_t, ErrorValue>> errors;
  };
  std::variant<Undefined, Uint32, Bytes, Message, Record, Group, ErrorValue> v;
};

// The per-environment thread-safe function and its guard.
class SettlementChannel {
 public:
  // At module registration, on the JavaScript thread: creates the
  // environment's channel and stores it as the environment's instance data.
  static napi_status install(napi_env env);

  struct Shared;  // the thread-safe function, its lock and finalised flag
};

class PendingPromise {
 public:
  // REQUIRES: JavaScript thread, SettlementChannel installed. On success
  // `*promise` is the new promise. `keeps_alive`: whether the environment's
  // event loop stays alive while the promise is pending (a dequeue that
  // waits for a consumer who may have stopped does not keep it).
  // `kind` paces the event loop's polling for the result (loop_spin.h).
  static Result<PendingPromise, ErrorValue> create(napi_env env, napi_value* promise, bool keeps_alive = true,
                                                   CallKind kind = CallKind::Other);

  PendingPromise(PendingPromise&&) noexcept;
  PendingPromise& operator=(PendingPromise&&) = delete;
  // Unsettled (a dropped task): the promise never settles, but the
  // environment stops counting it as pending.
  ~PendingPromise();

  // The call's work starts now (on the thread that serves it): its duration,
  // which sizes how long the JavaScript thread polls for quick results
  // (loop_spin.h), is counted from here rather than from the call, so that
  // hand-offs to a sleeping thread do not count as work.
  void service_started() { started_ = std::chrono::steady_clock::now(); }
  // Any thread; at most once.
  void settle(Outcome outcome) { settle(std::move(outcome), {}); }
  // As settle(outcome), and runs `on_delivery` on the JavaScript thread
  // once the promise has been resolved with the outcome's value, before any
  // reaction to it runs. If it is not resolved (the environment ended
  // first, or the value could not be made), `on_delivery` is destroyed
  // without running, on whichever thread drops the settlement: what it
  // would register then belongs to nobody.
  void settle(Outcome outcome, UniqueFunction<void()> on_delivery);
  void reject(ErrorValue error) { settle(Outcome{std::move(error)}); }

 private:
  PendingPromise() = default;
  void send(napi_deferred deferred, Outcome outcome, UniqueFunction<void()> on_delivery);

  std::shared_ptr<SettlementChannel::Shared> channel_;
  napi_deferred deferred_ = nullptr;
  std::chrono::steady_clock::time_point started_{};
  bool settled_ = true;
  bool keeps_alive_ = true;
  CallKind kind_ = CallKind::Other;
};

}  // namespace kv::js
