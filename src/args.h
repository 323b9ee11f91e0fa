// Conversion of JavaScript arguments into plain values, on the JavaScript
// thread, before any work starts. Arguments are converted strictly left to
// right by the caller; the first failure is thrown and stops the call.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/result.h"
#include "src/js_error.h"

namespace kv::js {

// The callback's positional arguments; one left out reads as `undefined`.
class Args {
 public:
  static constexpr size_t kMax = 4;
  Args(napi_env env, napi_callback_info info);
  napi_env env() const { return env_; }
  napi_value operator[](size_t i) const { return argv_[i]; }

  // Node-API's unsigned 32-bit conversion: any number (-1 -> 4294967295,
  // 2.9 -> 2, NaN -> 0); anything else is NumberExpected.
  Result<uint32_t, ErrorValue> id(size_t i) const;
  Result<bool, ErrorValue> boolean(size_t i) const;
  // `undefined` and `null` are absent; anything else converts as a boolean.
  Result<std::optional<bool>, ErrorValue> optional_boolean(size_t i) const;
  // UTF-8; a non-string is StringExpected, naming the value received.
  Result<std::string, ErrorValue> string(size_t i) const;

 private:
  std::string describe(napi_value v) const;
  ErrorValue conversion_error(napi_status status, size_t i, std::string_view expected) const;

  napi_env env_;
  napi_value argv_[kMax] = {};
};

// The bytes of a request Buffer, copied out on the JavaScript thread: a
// reference (count 1) pins the Buffer while its address and length are
// read, then the bytes are copied and the reference dropped. A copy, not a
// view: a call may outlive the Buffer's memory (a worker thread's
// environment is torn down with its calls in flight, or JavaScript changes
// the Buffer while the call runs), and the copy costs little next to the
// call itself.
Result<std::string, ErrorValue> request_bytes(napi_env env, napi_value value);

}  // namespace kv::js

// ARG_OR_THROW(decl, expr): in a Node-API callback with `env` in scope,
// converts one argument; on failure throws its error and returns from the
// callback (so the first failing argument stops the call).
#define ARG_OR_THROW(decl, expr) ARG_OR_THROW_IMPL(KV_CONCAT(arg_, __LINE__), decl, expr)
#define ARG_OR_THROW_IMPL(tmp, decl, expr)   \
  auto tmp = (expr);                         \
  if (!tmp.ok()) {                           \
    ::kv::js::throw_error(env, tmp.error()); \
    return nullptr;                          \
  }                                          \
  decl = std::move(tmp).value()

namespace kv::js {

}  // namespace kv::js
