/*
 * Works out what a Sum, Min or Max leaves under a key without touching storage: the caller passes
 * in the old record and gets back the new value or an error. U64 operands take a short path
 * through stored_u64, which vets encoding and size before the number is used. Other sums decode
 * operand, bounds and stored value into SumOperand, hand them to sum_operands and encode its
 * result. The order of the checks decides which error is reported when several apply.
 */
#include "engine/mutation_values.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/sum_operand.h"

namespace kv {

namespace {

const char* kind_word(bool is_min) { return is_min ? "min" : "max"; }

StorageError invalid_u64(size_t size) {
  return StorageError::engine("Invalid U64 value: expected 8 bytes, found " + std::to_string(size), {},
                              StorageError::Fault::InvalidValue);
}

// The stored U64 (none if absent); other stored kinds fail the `kind`
// ("min", "max", "sum") mutation.
Result<std::optional<uint64_t>, StorageError> stored_u64(const std::optional<StoredValue>& stored,
                                                         std::string_view kind) {
  if (!stored) return std::optional<uint64_t>();
  // Checked before the U64 comparison, so that an unknown number is reported as such and not as a
  // type mismatch.
  if (stored->encoding < 1 || stored->encoding > 3) {
    return Err{StorageError::unknown_value_encoding(stored->encoding)};
  }
  if (stored->encoding != static_cast<int64_t>(ValueEncoding::U64)) {
    return Err{StorageError::type_mismatch("Failed to perform '" + std::string(kind) +
                                           "' mutation on a non-U64 value in the database")};
  }
  if (stored->data.size() != 8) return Err{invalid_u64(stored->data.size())};
  uint64_t current;
  // The bytes are taken in host order, which matches the little-endian stored form on a
  // little-endian machine.
  std::memcpy(&current, stored->data.data(), 8);
  return std::optional<uint64_t>(current);
}

}  // namespace

Result<KvValueView, StorageError> decode_uncommon_stored_value(std::string_view data, int64_t encoding) {
  if (encoding == int64_t(ValueEncoding::U64)) {
    std::optional<KvValueView> u64 = kv_value_view_from_encoded(data, encoding);
    if (!u64) return Err{invalid_u64(data.size())};
    return *u64;
  }
  // Reached only when a caller bypasses decode_stored_value, which answers these two encodings
  // itself; for the same reason calling it from here cannot recurse.
  if (encoding == int64_t(ValueEncoding::V8) || encoding == int64_t(ValueEncoding::Bytes)) {
    return decode_stored_value(data, encoding);
  }
  return Err{StorageError::unknown_value_encoding(encoding)};
}

std::string versionstamped_key(std::string_view key, const Versionstamp& versionstamp) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() + 22);
  out.append(key);
  out.push_back('\x02');
  for (uint8_t b : versionstamp.bytes) {
    // High half first, so 0x1f becomes "1f" and the digits sort as the bytes do.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  out.push_back('\x00');
  return out;
}

Result<KvValue, StorageError> min_max_value(const KvValueView& value, bool is_min,
                                            const std::optional<StoredValue>& stored) {
  const auto* operand = std::get_if<KvValueView::U64>(&value.v);
  if (!operand) {
    return Err{StorageError::type_mismatch(std::string("Failed to perform '") + kind_word(is_min) +
                                           "' mutation on a non-U64 operand")};
  }
  TRY(std::optional<uint64_t> current, stored_u64(stored, kind_word(is_min)));
  uint64_t result = operand->value;
  // With 5 stored and an operand of 3, min gives 3 and max gives 5; with nothing stored the
  // operand stands.
  if (current) result = is_min ? std::min(*current, result) : std::max(*current, result);
  return KvValue{KvValue::U64{result}};
}

Result<KvValue, StorageError> summed_value(const MutationSum& sum,
                                           const std::optional<StoredValue>& stored) {
  // Plain U64 addition, wrapping; the bounds play no part.
  if (const auto* operand = std::get_if<KvValueView::U64>(&sum.value.v)) {
    TRY(std::optional<uint64_t> current, stored_u64(stored, "sum"));
    // Wraps modulo 2^64: a stored 2^64 - 1 plus 2 gives 1.
    return KvValue{KvValue::U64{operand->value + current.value_or(0)}};
  }

  const auto invalid_params = [] {
    return StorageError::type_mismatch("Some of the parameters are not valid V8 values");
  };
  auto decoded = decode_operand(sum.value);
  // A decoding error and an operand that decodes to nothing get the same answer.
  if (!decoded.ok() || !decoded.value()) return Err{invalid_params()};
  SumOperand operand = std::move(*decoded.value());

  std::optional<SumOperand> bounds[2];
  const std::string_view bound_bytes[2] = {sum.sum_min, sum.sum_max};
  for (int i = 0; i < 2; ++i) {
    auto bound = decode_operand(KvValueView{KvValueView::V8{bound_bytes[i]}});
    if (!bound.ok()) return Err{invalid_params()};
    bounds[i] = std::move(bound.value());
    // Compares which alternative each variant holds. This runs before the stored value is looked
    // at, so a mismatched bound fails even when the key is missing.
    if (bounds[i] && bounds[i]->v.index() != operand.v.index()) {
      return Err{StorageError::type_mismatch("Min/max parameters have different types than the operand")};
    }
  }

  // A missing key takes the operand as it is: the bounds are not applied.
  if (!stored) return encode_operand(operand);
  if (stored->encoding < 1 || stored->encoding > 3) {
    return Err{StorageError::type_mismatch("Invalid sum operand")};
  }
  std::optional<KvValueView> stored_view = kv_value_view_from_encoded(stored->data, stored->encoding);
  if (!stored_view) return Err{invalid_u64(stored->data.size())};
  auto current = decode_operand(*stored_view);
  if (!current.ok()) {
    return Err{StorageError::type_mismatch(std::string(sum_operand_error_text(current.error())))};
  }
  // A bound may decode to nothing and is then passed on as absent; a stored value may not.
  if (!current.value()) {
    return Err{StorageError::type_mismatch(std::string(sum_operand_error_text(SumOperandError::OperandEmpty)))};
  }

  // A non-negative BigInt below 2^64 meets a stored KvU64 as a KvU64, when
  // no bound or clamping asks for BigInt arithmetic.
  if (std::holds_alternative<SumOperand::KvU64>(current.value()->v) && !bounds[0] && !bounds[1] &&
      !sum.sum_clamp) {
    if (const auto* big = std::get_if<SumOperand::BigInt>(&operand.v)) {
      static const mpz_class kU64Max("18446744073709551615");
      if (big->value >= 0 && big->value <= kU64Max) {
        // Starts at zero because mpz_export writes nothing for a value of 0.
        uint64_t n = 0;
        mpz_export(&n, nullptr, -1, sizeof n, 0, 0, big->value.get_mpz_t());
        // Replaces the BigInt that `big` points to, so `big` must not be used after this.
        operand = SumOperand{SumOperand::KvU64{n}};
      }
    }
  }

  TRY(SumOperand result, sum_operands(*current.value(), operand, bounds[0], bounds[1], sum.sum_clamp));
  return encode_operand(result);
}

}  // namespace kv
