/*
 * Converts stored values into operands, adds two of them under optional bounds, and converts the
 * sum back for storage. decode_operand chooses the SumOperand alternative from the value's
 * encoding; sum_operands then requires both operands to hold the same alternative, and
 * encode_operand picks the output form from it. Failures come back as Err results, and the
 * functions share no state.
 */
#include "engine/sum_operand.h"

#include <string>
#include <type_traits>

#include "engine/v8_serialization.h"

namespace kv {
namespace {

// Gives null both for an absent bound and for one of another kind, so bounded would silently skip
// a mismatched bound. sum_operands therefore has to reject those before calling bounded.
template <class Kind>
const Kind* bound_of(const std::optional<SumOperand>& bound) {
  return bound ? std::get_if<Kind>(&bound->v) : nullptr;
}

bool bound_kind_differs(const std::optional<SumOperand>& bound, const SumOperand& operand) {
  return bound && bound->v.index() != operand.v.index();
}

// Applies the bounds to `sum`, `min` before `max`; a clamped sum below `min`
// is still compared with `max`, whichever of the two is greater.
template <class Kind>
Result<SumOperand, StorageError> bounded(decltype(Kind::value) sum,
                                               const std::optional<SumOperand>& min,
                                               const std::optional<SumOperand>& max, bool clamp) {
  // The comparisons are strict, so a sum equal to a bound is in range: 5 + 7 with max 12 gives 12
  // even without clamp.
  if (const Kind* lo = bound_of<Kind>(min); lo && sum < lo->value) {
    if (!clamp) return Err{StorageError::sum_out_of_range()};
    sum = lo->value;
  }
  // After clamping, sum may already be min here: 1 + 1 with min 10 and max 5 is raised to 10, then
  // cut to 5.
  if (const Kind* hi = bound_of<Kind>(max); hi && sum > hi->value) {
    if (!clamp) return Err{StorageError::sum_out_of_range()};
    sum = hi->value;
  }
  return SumOperand{Kind{std::move(sum)}};
}

}  // namespace

std::string_view SumOperand::kind_name() const {
  // The indices follow the order of alternatives in SumOperand::v, so reordering that variant
  // means changing these cases too.
  switch (v.index()) {
    case 0: return "BigInt";
    case 1: return "Number";
    default: return "KvU64";
  }
}

std::string_view sum_operand_error_text(SumOperandError error) {
  switch (error) {
    case SumOperandError::InvalidV8Value: return "invalid v8 value";
    case SumOperandError::UnsupportedValueType: return "unsupported value type";
    case SumOperandError::OperandEmpty: return "operand cannot be empty";
  }
  return "invalid v8 value";
}

Result<std::optional<SumOperand>, SumOperandError> decode_operand(const KvValueView& value) {
  if (const auto* u64 = std::get_if<KvValueView::U64>(&value.v)) {
    return std::optional<SumOperand>{SumOperand{SumOperand::KvU64{u64->value}}};
  }
  if (std::holds_alternative<KvValueView::Raw>(value.v)) {
    return Err{SumOperandError::UnsupportedValueType};
  }
  std::string_view bytes = std::get<KvValueView::V8>(value.v).data;
  // Empty bytes succeed with no operand. Without this test read_v8_value would find no version
  // byte and report them as malformed.
  if (bytes.empty()) return std::optional<SumOperand>{};
  auto read = read_v8_value(bytes);
  if (!read.ok()) return Err{SumOperandError::InvalidV8Value};
  return std::visit(
      [](auto& v) -> Result<std::optional<SumOperand>, SumOperandError> {
        using T = std::decay_t<decltype(v)>;
        // The branches must be constexpr because V8OtherKind has no value member, so the last
        // branch would not compile for it.
        if constexpr (std::is_same_v<T, V8BigInt>) {
          return std::optional<SumOperand>{SumOperand{SumOperand::BigInt{std::move(v.value)}}};
        } else if constexpr (std::is_same_v<T, V8OtherKind>) {
          return Err{SumOperandError::UnsupportedValueType};
        } else {
          // int32, uint32 and double: every int32 and uint32 is exact as a double.
          return std::optional<SumOperand>{
              SumOperand{SumOperand::Number{static_cast<double>(v.value)}}};
        }
      },
      read.value());
}

KvValue encode_operand(const SumOperand& operand) {
  if (const auto* u = std::get_if<SumOperand::KvU64>(&operand.v)) {
    return KvValue{KvValue::U64{u->value}};
  }
  // Decoding folds int32 and uint32 into Number, so an integer 12 read from storage is written
  // back as a double.
  if (const auto* n = std::get_if<SumOperand::Number>(&operand.v)) {
    return KvValue{KvValue::V8{write_v8_double(n->value)}};
  }
  return KvValue{KvValue::V8{write_v8_bigint(std::get<SumOperand::BigInt>(operand.v).value)}};
}

// The order of the checks decides which error is reported: operand kinds first, then bounds on
// KvU64, then bound kinds, and the range last, once the sum is known.
Result<SumOperand, StorageError> sum_operands(const SumOperand& current,
                                                    const SumOperand& operand,
                                                    const std::optional<SumOperand>& min,
                                                    const std::optional<SumOperand>& max,
                                                    bool clamp) {
  if (current.v.index() != operand.v.index()) {
    return Err{StorageError::type_mismatch(std::string("Cannot sum ") +
                                                 std::string(current.kind_name()) + " with " +
                                                 std::string(operand.kind_name()))};
  }
  // Testing current alone is enough, since the check above has shown that operand holds the same
  // alternative.
  if (const auto* a = std::get_if<SumOperand::KvU64>(&current.v)) {
    if (min || max) {
      return Err{
          StorageError::type_mismatch("Cannot use min/max parameters with KvU64 operands")};
    }
    // Unsigned arithmetic wraps modulo 2^64.
    return SumOperand{SumOperand::KvU64{a->value + std::get<SumOperand::KvU64>(operand.v).value}};
  }
  // The atomic write refuses bounds of another kind before calling here; the
  // same answer keeps a direct caller from comparing across kinds.
  if (bound_kind_differs(min, operand) || bound_kind_differs(max, operand)) {
    return Err{StorageError::type_mismatch(
        "Min/max parameters have different types than the operand")};
  }
  if (const auto* a = std::get_if<SumOperand::Number>(&current.v)) {
    // A NaN sum compares false with both bounds and passes them.
    return bounded<SumOperand::Number>(a->value + std::get<SumOperand::Number>(operand.v).value,
                                       min, max, clamp);
  }
  // Adding two mpz_class values yields an unevaluated expression; naming the type computes the
  // sum, which is exact and cannot overflow a fixed width.
  mpz_class sum = std::get<SumOperand::BigInt>(current.v).value +
                  std::get<SumOperand::BigInt>(operand.v).value;
  return bounded<SumOperand::BigInt>(std::move(sum), min, max, clamp);
}

}  // namespace kv
