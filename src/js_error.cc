/*
 * Builds a JavaScript Error from an ErrorValue and throws it, taking the code and message texts
 * from error_text.
 */
#include "src/js_error.h"

#include "src/error_text.h"

namespace kv::js {

napi_value make_js_error(napi_env env, const ErrorValue& error) {
  const std::string message = render_error_text(error.text, error.causes);
  const std::string_view code = status_name(error.status);
  napi_value code_value, message_value, result;
  // The || chain stops at the first failure, so napi_create_error never reads a string handle that
  // was not set.
  if (napi_create_string_utf8(env, code.data(), code.size(), &code_value) != napi_ok ||
      napi_create_string_utf8(env, message.data(), message.size(), &message_value) != napi_ok ||
      napi_create_error(env, code_value, message_value, &result) != napi_ok) {
    return nullptr;
  }
  return result;
}

void throw_error(napi_env env, const ErrorValue& error) {
  bool pending = false;
  // The earlier exception wins, and this error is dropped.
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  if (napi_value e = make_js_error(env, error)) napi_throw(env, e);
}

}  // namespace kv::js
