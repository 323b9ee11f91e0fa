// The shape shared by the six promise-returning functions: on the
// JavaScript thread, after the arguments are converted, create the promise
// and start the call's body on the task runtime; the body (and whatever
// continuation it hands the promise to) settles it.
#pragma once

#include <node_api.h>

#include <exception>
#include <utility>

#include "src/js_error.h"
#include "src/pending_promise.h"
#include "src/task_runtime.h"

namespace kv::js {

inline constexpr const char* kPanicText = "Panic in async function";

// Runs `fn(promise)`; if it ends abnormally (an exception escaped), rejects
// the promise, unless it was already settled or handed on, with the
// fault's text when it is a fixed string and "Panic in async function"
// otherwise.
template <class Fn>
void run_guarded(PendingPromise& promise, Fn&& fn) {
  try {
    fn(promise);
  } catch (const char* fixed) {
    promise.reject(ErrorValue::generic(fixed));
  } catch (...) {
    promise.reject(ErrorValue::generic(kPanicText));
  }
}

// Creates the promise and starts `body(PendingPromise&)` on the task
// runtime. Returns the promise, or nullptr after throwing if the promise
// could not be made. `keeps_alive` as for PendingPromise::create.
template <class Body>
napi_value start_promise_call(napi_env env, Body body, bool keeps_alive = true) {
  napi_value promise = nullptr;
  auto created = PendingPromise::create(env, &promise, keeps_alive);
  if (!created.ok()) {
    throw_error(env, created.error());
    return nullptr;
  }
  PendingPromise pending = std::move(created).value();
  TaskRuntime::spawn([pending = std::move(pending), body = std::move(body)]() mutable {
    run_guarded(pending, body);
  });
  return promise;
}

}  // namespace kv::js
