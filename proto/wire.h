// Low-level Protocol Buffers wire primitives: varints, keys, wire types.
// Used by the message decoder and encoder; knows nothing about messages.
//
//   message   := field*
//   field     := key value
//   key       := varint                  (field_number << 3 | wire_type)
//   value     := varint                  (wire type 0, Varint)
//              | 8 bytes                 (1, SixtyFourBit)
//              | varint(len) len bytes   (2, LengthDelimited)
//              | field* end-group key    (3, StartGroup; skipped only)
//              | 4 bytes                 (5, ThirtyTwoBit)
//   varint    := 1..10 bytes, 7 bits each, least significant first; the
//                high bit marks continuation; a 10th byte is at most 1.
//
// Stateless free functions over raw pointers; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv::pb::wire {

enum class WireType : uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// "Varint", "SixtyFourBit", ...; REQUIRES: a defined wire type (0..5).
std::string_view wire_type_name(WireType t);

// Reads one varint from [*p, end). On success advances *p and returns true;
// returns false (leaving *p unspecified) for a varint cut off by `end` or
// with a 10th byte above 1.
inline bool read_varint(const uint8_t** p, const uint8_t* end, uint64_t* out) {
  const uint8_t* q = *p;
  // Fast path for the one-byte varints that dominate keys and lengths.
  if (q < end && *q < 0x80) {
    *out = *q;
    *p = q + 1;
    return true;
  }
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (q == end) return false;
    uint8_t b = *q++;
    if (i == 9 && b > 1) return false;
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      *out = v;
      *p = q;
      return true;
    }
  }
  return false;  // unreachable: the 10th byte either ends or fails
}

inline size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// REQUIRES: varint_size(v) bytes at p. Returns the end pointer.
inline uint8_t* put_varint(uint8_t* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = uint8_t(v) | 0x80;
    v >>= 7;
  }
  *p++ = uint8_t(v);
  return p;
}

constexpr uint64_t make_key(uint32_t field, WireType t) {
  return (uint64_t(field) << 3) | uint64_t(t);
}

}  // namespace kv::pb::wire
