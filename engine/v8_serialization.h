// Reader and writer of the part of V8's value-serialization format that Sum
// operands use: numbers (int32, uint32, double) and BigInts. Any other value
// of the format is recognised by its tag and reported as "another kind";
// bytes that are no serialization at all are reported as malformed. The
// grammar is at the top of v8_serialization.cc.
//
// Thread-safety: pure functions.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "proto/result.h"

namespace kv {

struct V8Int32 {
  int32_t value;
};
struct V8Uint32 {
  uint32_t value;
};
struct V8Double {
  double value;
};
struct V8BigInt {
  mpz_class value;
};
// A well-formed value of a kind this reader does not parse (string, object,
// null, ...); `tag` is the value's tag byte. Its payload is not examined.
struct V8OtherKind {
  uint8_t tag;
};
using V8Value = std::variant<V8Int32, V8Uint32, V8Double, V8BigInt, V8OtherKind>;

// The bytes are not a well-formed serialization (bad header, unknown tag,
// truncated or over-long varint, truncated payload).
struct V8Malformed {};

// Reads the header and the first value of `bytes`. Bytes after that value are
// ignored, as V8's own deserializer does. Never reads past `bytes`, and
// allocates no more than the input's size.
Result<V8Value, V8Malformed> read_v8_value(std::string_view bytes);

// Version-15 serializations: FF 0F 4E + 8 bytes, and FF 0F 5A + bit field +
// magnitude in the fewest bytes (zero as one 00 byte).
std::string write_v8_double(double value);
std::string write_v8_bigint(const mpz_class& value);

}  // namespace kv
