/*
 * Turns commit versions into versionstamps, and values to and from raw bytes plus an encoding
 * number. Both decoding functions instantiate one template and differ only in whether the result
 * owns its bytes or views the input. Encoding runs the other way without copying: it returns a
 * view into the value passed in.
 */
#include "proto/interface.h"

#include <bit>
#include <cstring>

namespace kv {

// U64 values are viewed and copied as their in-memory bytes, which are the
// stored and wire form only on a little-endian machine.
static_assert(std::endian::native == std::endian::little,
              "U64 values are handled as their native little-endian bytes");

Versionstamp Versionstamp::from_version(uint64_t version) {
  Versionstamp v;
  // Most significant byte first: 256 puts 1 at index 6, so it sorts above 255, which has 0 there.
  for (int i = 0; i < 8; ++i) v.bytes[size_t(i)] = uint8_t(version >> (56 - 8 * i));
  return v;  // bytes 8 and 9 stay zero
}

namespace {

template <class Bytes>
std::optional<BasicKvValue<Bytes>> from_encoded(std::string_view data, int64_t encoding) {
  using Value = BasicKvValue<Bytes>;
  // Compared at full 64-bit width, so 2^32 + 1 is refused instead of being narrowed to 1.
  switch (encoding) {
    case int64_t(ValueEncoding::V8): return Value{typename Value::V8{Bytes(data)}};
    case int64_t(ValueEncoding::Bytes): return Value{typename Value::Raw{Bytes(data)}};
    case int64_t(ValueEncoding::U64): {
      if (data.size() != 8) return std::nullopt;
      uint64_t n;
      std::memcpy(&n, data.data(), 8);
      return Value{typename Value::U64{n}};
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::optional<KvValue> kv_value_from_encoded(std::string_view data, int64_t encoding) {
  return from_encoded<std::string>(data, encoding);
}

std::optional<KvValueView> kv_value_view_from_encoded(std::string_view data, int64_t encoding) {
  return from_encoded<std::string_view>(data, encoding);
}

template <class Bytes>
EncodedValue kv_value_to_encoded(const BasicKvValue<Bytes>& value) {
  using Value = BasicKvValue<Bytes>;
  if (const auto* v8 = std::get_if<typename Value::V8>(&value.v))
    return {std::string_view(v8->data), ValueEncoding::V8};
  if (const auto* raw = std::get_if<typename Value::Raw>(&value.v))
    return {std::string_view(raw->data), ValueEncoding::Bytes};
  // Has to stay a reference: the returned view would dangle if it pointed at a local copy.
  const auto& u64 = std::get<typename Value::U64>(value.v);
  return {std::string_view(reinterpret_cast<const char*>(&u64.value), sizeof u64.value),
          ValueEncoding::U64};
}

template EncodedValue kv_value_to_encoded(const KvValue& value);
template EncodedValue kv_value_to_encoded(const KvValueView& value);

}  // namespace kv
