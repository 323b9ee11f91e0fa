// libFuzzer target: decode_operand on arbitrary V8 bytes must never crash or
// read out of bounds, and every operand it yields must survive
// encode_operand and a second decode unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/sum_operand.h"

namespace {

bool same(const kv::SumOperand& a, const kv::SumOperand& b) {
  if (a.v.index() != b.v.index()) return false;
  if (const auto* x = std::get_if<kv::SumOperand::BigInt>(&a.v)) {
    return x->value == std::get<kv::SumOperand::BigInt>(b.v).value;
  }
  if (const auto* x = std::get_if<kv::SumOperand::Number>(&a.v)) {
    double y = std::get<kv::SumOperand::Number>(b.v).value;
    return x->value == y || (x->value != x->value && y != y);  // NaN equals NaN here
  }
  return std::get<kv::SumOperand::KvU64>(a.v).value == std::get<kv::SumOperand::KvU64>(b.v).value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so any overread hits the sanitizer.
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = kv::decode_operand(kv::KvValueView{kv::KvValueView::V8{bytes}});
  if (!decoded.ok() || !decoded.value()) return 0;
  kv::KvValue encoded = kv::encode_operand(*decoded.value());
  const auto& written = std::get<kv::KvValue::V8>(encoded.v).data;
  auto again = kv::decode_operand(kv::KvValueView{kv::KvValueView::V8{written}});
  if (!again.ok() || !again.value() || !same(*decoded.value(), *again.value())) std::abort();
  return 0;
}
