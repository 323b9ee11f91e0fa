/*
 * Converts the arguments of a Node-API callback into C++ values, or into an ErrorValue with the
 * status and a readable text. The constructor collects the arguments once, and the getters then
 * convert them by index on request. Conversion failures are returned and not thrown into
 * JavaScript here. Buffer contents are copied out by a separate function that needs no Args
 * object.
 */
#include "src/args.h"


namespace kv::js {

Args::Args(napi_env env, napi_callback_info info) : env_(env) {
  size_t argc = kMax;
  napi_get_cb_info(env, info, &argc, argv_, nullptr, nullptr);
  napi_value undefined;
  napi_get_undefined(env, &undefined);
  // Node-API sets argc to the number of arguments actually passed. With one passed, slots 1 to
  // kMax - 1 become undefined here; with more than kMax, the loop does nothing and the extra ones
  // are dropped.
  for (size_t i = argc; i < kMax; ++i) argv_[i] = undefined;
}

namespace {

std::string_view type_name(napi_valuetype t) {
  switch (t) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "boolean";
    case napi_number: return "number";
    case napi_string: return "string";
    case napi_symbol: return "symbol";
    case napi_object: return "object";
    case napi_function: return "function";
    case napi_external: return "external";
    case napi_bigint: return "bigint";
  }
  return "unknown";
}

// Reads a JavaScript string into UTF-8 (length query, then copy).
std::optional<std::string> utf8(napi_env env, napi_value v) {
  size_t len = 0;
  if (napi_get_value_string_utf8(env, v, nullptr, 0, &len) != napi_ok) return std::nullopt;
  std::string s(len, '\0');
  size_t copied = 0;
  // The size passed includes the terminating NUL: for 3 bytes of text it is 4, and the NUL lands
  // on the string's own terminator. A size of len would cut off the end of the text.
  if (napi_get_value_string_utf8(env, v, s.data(), len + 1, &copied) != napi_ok) return std::nullopt;
  s.resize(copied);
  return s;
}

// A pending exception makes many later Node-API calls fail and is thrown in JavaScript once the
// callback returns, so a failed attempt to describe a value must not leave one behind.
void clear_exception(napi_env env) {
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored;
    napi_get_and_clear_last_exception(env, &ignored);
  }
}

}  // namespace

// The value as an error text shows it: the string form of a boolean or
// number, the JSON text of an object, the name of a function, the type
// name otherwise.
std::string Args::describe(napi_value v) const {
  napi_valuetype t = napi_undefined;
  napi_typeof(env_, v, &t);
  if (t == napi_boolean || t == napi_number) {
    napi_value s;
    if (napi_coerce_to_string(env_, v, &s) == napi_ok)
      if (auto text = utf8(env_, s)) return *text;
  } else if (t == napi_object) {
    napi_value global, json, stringify, s;
    napi_valuetype st = napi_undefined;
    // The chain stops at the first failure. The type check at its end is needed because
    // JSON.stringify can succeed and return undefined, for example when toJSON does.
    if (napi_get_global(env_, &global) == napi_ok &&
        napi_get_named_property(env_, global, "JSON", &json) == napi_ok &&
        napi_get_named_property(env_, json, "stringify", &stringify) == napi_ok &&
        napi_call_function(env_, json, stringify, 1, &v, &s) == napi_ok &&
        napi_typeof(env_, s, &st) == napi_ok && st == napi_string) {
      if (auto text = utf8(env_, s)) return *text;
    }
    clear_exception(env_);  // e.g. a cyclic object or a BigInt inside
  } else if (t == napi_function) {
    napi_value name;
    napi_valuetype nt = napi_undefined;
    // The name property can be a getter that throws or can hold something other than a string;
    // both cases end with the plain type name.
    if (napi_get_named_property(env_, v, "name", &name) == napi_ok &&
        napi_typeof(env_, name, &nt) == napi_ok && nt == napi_string) {
      if (auto text = utf8(env_, name)) return "function " + *text;
    }
    clear_exception(env_);
  }
  // Also reached when a more detailed form failed, so a cyclic object is shown as "object".
  return std::string(type_name(t));
}

// The error of a failed conversion: the status Node-API reported, and a
// text naming the received type and the expected one.
ErrorValue Args::conversion_error(napi_status status, size_t i, std::string_view expected) const {
  // Reads the type again only for the text: true passed where an id is expected gives "Failed to
  // convert a JavaScript boolean into an unsigned 32-bit integer (u32): expected a number".
  napi_valuetype t = napi_undefined;
  napi_typeof(env_, argv_[i], &t);
  return ErrorValue{status,
                    "Failed to convert a JavaScript " + std::string(type_name(t)) + " into " +
                        std::string(expected),
                    {}};
}

Result<uint32_t, ErrorValue> Args::id(size_t i) const {
  uint32_t value = 0;
  const napi_status status = napi_get_value_uint32(env_, argv_[i], &value);
  if (status != napi_ok) {
    return Err{conversion_error(status, i, "an unsigned 32-bit integer (u32): expected a number")};
  }
  return value;
}

Result<bool, ErrorValue> Args::boolean(size_t i) const {
  bool value = false;
  const napi_status status = napi_get_value_bool(env_, argv_[i], &value);
  if (status != napi_ok) return Err{conversion_error(status, i, "a boolean (bool): expected a boolean")};
  return value;
}

// Undefined and null both give an empty optional, and so does an omitted argument, which the
// constructor filled with undefined. Other values must be real booleans: 0 is an error, not false.
Result<std::optional<bool>, ErrorValue> Args::optional_boolean(size_t i) const {
  napi_valuetype t = napi_undefined;
  napi_typeof(env_, argv_[i], &t);
  if (t == napi_undefined || t == napi_null) return std::optional<bool>();
  TRY(bool value, boolean(i));
  return std::optional<bool>(value);
}

// Makes the two calls itself because utf8 drops the status, which the error needs. The text shows
// the value and not just its type: 42 gives "Failed to convert 42 into a string (String): expected
// a string".
Result<std::string, ErrorValue> Args::string(size_t i) const {
  size_t len = 0;
  napi_status status = napi_get_value_string_utf8(env_, argv_[i], nullptr, 0, &len);
  if (status == napi_ok) {
    std::string s(len, '\0');
    size_t copied = 0;
    status = napi_get_value_string_utf8(env_, argv_[i], s.data(), len + 1, &copied);
    if (status == napi_ok) {
      s.resize(copied);
      return s;
    }
  }
  return Err{ErrorValue{status,
                        "Failed to convert " + describe(argv_[i]) +
                            " into a string (String): expected a string",
                        {}}};
}

// Returns a copy, so the result stays valid whatever JavaScript later does with the Buffer. The
// strong reference keeps the value alive during the copy.
Result<std::string, ErrorValue> request_bytes(napi_env env, napi_value value) {
  napi_ref ref = nullptr;
  napi_status status = napi_create_reference(env, value, 1, &ref);
  if (status != napi_ok) return Err{ErrorValue{status, "Failed to create reference from Buffer", {}}};
  void* data = nullptr;
  size_t length = 0;
  status = napi_get_buffer_info(env, value, &data, &length);
  std::string bytes;
  // An empty Buffer may come with a null pointer, so it skips the copy and yields an empty string.
  if (status == napi_ok && length > 0) bytes.assign(static_cast<const char*>(data), length);
  uint32_t count = 0;
  // The reference is released before the status is checked, so the failure path does not leak it.
  napi_reference_unref(env, ref, &count);
  napi_delete_reference(env, ref);
  if (status != napi_ok) return Err{ErrorValue{status, "Failed to get Buffer pointer and length", {}}};
  return bytes;
}

}  // namespace kv::js
