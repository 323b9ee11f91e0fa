// Operands of Sum mutations: JavaScript numbers and BigInts in the V8
// value-serialization format, and plain unsigned 64-bit values, with the
// bounded / clamped addition used by the atomic write.
//
// Thread-safety: pure functions.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "proto/interface.h"
#include "proto/result.h"
#include "engine/errors.h"

namespace kv {

struct SumOperand {
  struct BigInt {
    mpz_class value;
  };
  struct Number {
    double value;
  };
  struct KvU64 {
    uint64_t value;
  };
  std::variant<BigInt, Number, KvU64> v;

  // "BigInt", "Number" or "KvU64".
  std::string_view kind_name() const;
};

enum class SumOperandError { InvalidV8Value, UnsupportedValueType, OperandEmpty };
// "invalid v8 value", "unsupported value type", "operand cannot be empty".
std::string_view sum_operand_error_text(SumOperandError error);

// U64 -> KvU64; Bytes -> UnsupportedValueType; empty V8 -> no operand;
// otherwise one V8-serialized value (header versions 14 and 15): an int32,
// uint32 or double gives a Number, a BigInt a BigInt, any other value
// UnsupportedValueType, and bytes that are no serialization InvalidV8Value.
Result<std::optional<SumOperand>, SumOperandError> decode_operand(const KvValueView& value);

// KvU64 -> U64; Number -> V8 FF 0F 4E + 8 bytes; BigInt -> V8 FF 0F 5A ...
KvValue encode_operand(const SumOperand& operand);

// current + operand under the optional bounds (min tested before max; with
// clamp an out-of-range sum becomes the bound), KvU64 wrapping modulo 2^64;
// TypeMismatch or SumOutOfRange on failure. Bounds of another kind than the
// operands are refused with the same TypeMismatch the atomic write gives.
Result<SumOperand, StorageError> sum_operands(const SumOperand& current,
                                                    const SumOperand& operand,
                                                    const std::optional<SumOperand>& min,
                                                    const std::optional<SumOperand>& max,
                                                    bool clamp);

}  // namespace kv
