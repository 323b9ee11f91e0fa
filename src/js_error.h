// ErrorValue: an error on its way to JavaScript, and the one place where it
// becomes a JavaScript Error.
//
// The JavaScript error is made with napi_create_error: `message` is the
// error text (with its causes rendered after "Caused by:") and `code` is
// the Node-API status name ("GenericFailure" for the system's own errors).
//
// Thread-safety: ErrorValue is a plain value, made on any thread;
// make_js_error runs on the JavaScript thread.
#pragma once

#include <node_api.h>

#include <string>
#include <string_view>
#include <vector>

namespace kv::js {

struct ErrorValue {
  napi_status status = napi_generic_failure;
  std::string text;
  std::vector<std::string> causes;  // outermost first

  static ErrorValue generic(std::string text, std::vector<std::string> causes = {}) {
    return {napi_generic_failure, std::move(text), std::move(causes)};
  }
  // Any error type with message() and causes().
  template <class E>
  static ErrorValue from(const E& error) {
    return generic(error.message(), error.causes());
  }
};

// REQUIRES: JavaScript thread. Returns nullptr if Node-API fails.
napi_value make_js_error(napi_env env, const ErrorValue& error);

// Throws `error` unless an exception is already pending.
void throw_error(napi_env env, const ErrorValue& error);

}  // namespace kv::js
