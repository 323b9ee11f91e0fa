// PendingPromise: the JavaScript-thread end of one promise-returning call.
//
// Made on the JavaScript thread with the promise it will settle and a
// thread-safe function of its own; settled once, from any thread, with an
// Outcome, which the JavaScript thread turns into the resolution value (or
// the rejection error) of the promise.
//
// Environment teardown: once the environment's thread-safe functions are
// finalised, settling only frees the outcome. A lock shared with the
// finaliser makes sure no thread calls into a finalised thread-safe
// function.
//
// Thread-safety: move-only; settle() may run on any thread, once.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "proto/encode.h"
#include "proto/result.h"
#include "src/args.h"
#include "src/js_error.h"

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
  std::variant<Undefined, Uint32, Bytes, Message, ErrorValue> v;
};

class PendingPromise {
 public:
  // REQUIRES: JavaScript thread. On success `*promise` is the new promise.
  static Result<PendingPromise, ErrorValue> create(napi_env env, napi_value* promise);

  PendingPromise(PendingPromise&&) noexcept;
  PendingPromise& operator=(PendingPromise&&) = delete;
  // Unsettled (a dropped task): releases the thread-safe function; the
  // promise then never settles.
  ~PendingPromise();

  // Keeps `buffer` pinned until the promise settles; it is released on the
  // JavaScript thread then.
  void hold(PinnedBuffer buffer) { held_ = std::move(buffer); }
  const PinnedBuffer& held() const { return held_; }

  // Any thread; at most once.
  void settle(Outcome outcome);
  void reject(ErrorValue error) { settle(Outcome{std::move(error)}); }

  struct Shared;

 private:
  PendingPromise() = default;

  std::shared_ptr<Shared> shared_;
  napi_deferred deferred_ = nullptr;
  PinnedBuffer held_;
  bool settled_ = false;
};

}  // namespace kv::js
