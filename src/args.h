// Conversion of JavaScript arguments into plain values, on the JavaScript
// thread, before any work starts. Arguments are converted strictly left to
// right by the caller; the first failure is thrown and stops the call.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

  napi_env env_;
  napi_value argv_[kMax] = {};
};

// A request Buffer, pinned by a reference (count 1) while the call runs;
// its bytes are read in place. The reference must be released on the
// JavaScript thread (release()).
class PinnedBuffer {
 public:
  PinnedBuffer() = default;
  PinnedBuffer(PinnedBuffer&& o) noexcept
      : ref_(std::exchange(o.ref_, nullptr)), bytes_(o.bytes_) {}
  // REQUIRES: this buffer holds no live reference.
  PinnedBuffer& operator=(PinnedBuffer&& o) noexcept {
    ref_ = std::exchange(o.ref_, nullptr);
    bytes_ = o.bytes_;
    return *this;
  }
  ~PinnedBuffer();  // REQUIRES: released (a live reference is leaked, never touched off-thread)

  static Result<PinnedBuffer, ErrorValue> pin(napi_env env, napi_value value);
  std::string_view bytes() const { return bytes_; }
  // REQUIRES: JavaScript thread of the environment that pinned it.
  void release(napi_env env);
  // When the environment is gone its references are gone with it.
  void forget() { ref_ = nullptr; }

 private:
  napi_ref ref_ = nullptr;
  std::string_view bytes_;
};

}  // namespace kv::js
