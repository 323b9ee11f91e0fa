#include "src/js_error.h"

#include <cstdio>

namespace kv::js {

std::string_view status_name(napi_status status) {
  static constexpr std::string_view kNames[] = {
      "Ok",
      "InvalidArg",
      "ObjectExpected",
      "StringExpected",
      "NameExpected",
      "FunctionExpected",
      "NumberExpected",
      "BooleanExpected",
      "ArrayExpected",
      "GenericFailure",
      "PendingException",
      "Cancelled",
      "EscapeCalledTwice",
      "HandleScopeMismatch",
      "CallbackScopeMismatch",
      "QueueFull",
      "Closing",
      "BigintExpected",
      "DateExpected",
      "ArrayBufferExpected",
      "DetachableArraybufferExpected",
      "WouldDeadlock",
      "NoExternalBuffersAllowed",
  };
  const auto index = static_cast<size_t>(status);
  if (index < std::size(kNames)) return kNames[index];
  return "Unknown";
}

namespace {

void append_indented(std::string& out, std::string_view text, std::string_view indent) {
  for (const char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent);
  }
}

}  // namespace

std::string render_error_text(std::string_view text, const std::vector<std::string>& causes) {
  std::string out(text);
  if (causes.empty()) return out;
  out.append("\n\nCaused by:");
  if (causes.size() == 1) {
    out.append("\n    ");
    append_indented(out, causes.front(), "    ");
    return out;
  }
  for (size_t i = 0; i < causes.size(); ++i) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "\n%5zu: ", i);
    out.append(prefix);
    append_indented(out, causes[i], "       ");
  }
  return out;
}

napi_value make_js_error(napi_env env, const ErrorValue& error) {
  const std::string message = render_error_text(error.text, error.causes);
  const std::string_view code = status_name(error.status);
  napi_value code_value, message_value, result;
  if (napi_create_string_utf8(env, code.data(), code.size(), &code_value) != napi_ok ||
      napi_create_string_utf8(env, message.data(), message.size(), &message_value) != napi_ok ||
      napi_create_error(env, code_value, message_value, &result) != napi_ok) {
    return nullptr;
  }
  return result;
}

void throw_error(napi_env env, const ErrorValue& error) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
  if (napi_value e = make_js_error(env, error)) napi_throw(env, e);
}

}  // namespace kv::js
