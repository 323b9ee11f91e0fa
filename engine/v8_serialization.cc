// V8 value-serialization subset. Grammar of what is read (all multi-byte
// numbers little-endian):
//
//   serialization := 00* FF version prefix* value trailing-bytes*
//   version       := varint32, 14 or 15          (15 is written)
//   prefix        := 00                           padding V8 may emit for alignment
//                  | '?' varint32                 object count, ignored
//   value         := 'I' varint32                 int32, zigzag-encoded
//                  | 'U' varint32                 uint32
//                  | 'N' byte[8]                  IEEE 754 double
//                  | 'Z' bitfield byte[L]         BigInt: bitfield = varint32 2*L + s,
//                                                 s = 1 if negative; L magnitude
//                                                 bytes, least significant first
//                                                 (high zero bytes allowed; s = 1
//                                                 needs L > 0)
//                  | other-tag ...                a value of another kind
//   varint32      := LEB128, 7 bits a byte, low group first, at most 5 bytes,
//                    value below 2^32
//
// other-tag is a byte with which the format begins a value: _ 0 T F (undefined,
// null, booleans), S " c (strings), o a A (object, sparse and dense array),
// D y x n z s (date and wrapper objects), R (regexp), ; ' (map, set),
// B ~ t u (array buffers), p w m (shared and wasm transfers), \ (host object),
// r (error). Its payload is not walked: nothing of it is used, and its kind
// alone decides the answer.
//
// Malformed: no FF after the padding, a version other than 14 or 15, a
// varint that runs past the end or past 5 bytes or 2^32, a payload cut off
// by the end, or a tag byte that does not begin a value: an unknown byte, an
// end marker ({ @ $ : ,), the array hole (-), a view (V) not preceded by its
// buffer, a back-reference (^) with nothing before it to refer to, or one of
// the format's retired tags.
#include "engine/v8_serialization.h"

#include <bit>
#include <cstring>
#include <optional>

namespace kv {
namespace {

constexpr uint8_t kTagVersion = 0xFF;
constexpr uint8_t kTagPadding = 0x00;
constexpr uint8_t kTagVerifyObjectCount = '?';
constexpr uint8_t kTagInt32 = 'I';
constexpr uint8_t kTagUint32 = 'U';
constexpr uint8_t kTagDouble = 'N';
constexpr uint8_t kTagBigInt = 'Z';
constexpr uint32_t kWrittenVersion = 15;

bool begins_other_kind(uint8_t tag) {
  static constexpr std::string_view kOtherKindTags = "_0TFS\"coaADyxnzsR;'B~tupwm\\r";
  return kOtherKindTags.find(static_cast<char>(tag)) != std::string_view::npos;
}

// A cursor over the input that never moves past its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ == bytes_.size(); }
  std::optional<uint8_t> peek() const {
    if (at_end()) return std::nullopt;
    return static_cast<uint8_t>(bytes_[pos_]);
  }
  std::optional<uint8_t> byte() {
    auto b = peek();
    if (b) ++pos_;
    return b;
  }
  std::optional<std::string_view> take(size_t n) {
    if (n > bytes_.size() - pos_) return std::nullopt;
    auto out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::optional<uint32_t> varint32() {
    uint64_t value = 0;
    for (int i = 0; i < 5; ++i) {
      auto b = byte();
      if (!b) return std::nullopt;
      value |= uint64_t{*b & 0x7fu} << (7 * i);
      if ((*b & 0x80) == 0) {
        if (value > UINT32_MAX) return std::nullopt;
        return static_cast<uint32_t>(value);
      }
    }
    return std::nullopt;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

std::optional<V8Value> read_value(Reader& in) {
  auto tag = in.byte();
  while (tag && (*tag == kTagPadding || *tag == kTagVerifyObjectCount)) {
    if (*tag == kTagVerifyObjectCount && !in.varint32()) return std::nullopt;
    tag = in.byte();
  }
  if (!tag) return std::nullopt;
  switch (*tag) {
    case kTagInt32: {
      auto zz = in.varint32();
      if (!zz) return std::nullopt;
      return V8Int32{static_cast<int32_t>((*zz >> 1) ^ (0u - (*zz & 1)))};
    }
    case kTagUint32: {
      auto u = in.varint32();
      if (!u) return std::nullopt;
      return V8Uint32{*u};
    }
    case kTagDouble: {
      auto raw = in.take(8);
      if (!raw) return std::nullopt;
      uint64_t bits = 0;
      for (int i = 7; i >= 0; --i) bits = (bits << 8) | static_cast<uint8_t>((*raw)[i]);
      return V8Double{std::bit_cast<double>(bits)};
    }
    case kTagBigInt: {
      auto bitfield = in.varint32();
      if (!bitfield) return std::nullopt;
      // The length is checked against the input before anything is allocated.
      auto magnitude = in.take(*bitfield >> 1);
      if (!magnitude) return std::nullopt;
      // V8 itself refuses a negative sign with no magnitude bytes.
      if (magnitude->empty() && (*bitfield & 1)) return std::nullopt;
      V8BigInt out;
      if (!magnitude->empty()) {
        mpz_import(out.value.get_mpz_t(), magnitude->size(), -1, 1, 0, 0, magnitude->data());
      }
      if (*bitfield & 1) out.value = -out.value;
      return out;
    }
    default:
      if (begins_other_kind(*tag)) return V8OtherKind{*tag};
      return std::nullopt;
  }
}

void append_varint32(std::string& out, uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

std::string header() {
  std::string out(1, static_cast<char>(kTagVersion));
  append_varint32(out, kWrittenVersion);
  return out;
}

}  // namespace

Result<V8Value, V8Malformed> read_v8_value(std::string_view bytes) {
  Reader in(bytes);
  auto tag = in.byte();
  while (tag == kTagPadding) tag = in.byte();
  if (tag != kTagVersion) return Err{V8Malformed{}};
  auto version = in.varint32();
  if (version != 14u && version != 15u) return Err{V8Malformed{}};
  auto value = read_value(in);
  if (!value) return Err{V8Malformed{}};
  return std::move(*value);
}

std::string write_v8_double(double value) {
  std::string out = header();
  out.push_back(static_cast<char>(kTagDouble));
  uint64_t bits = std::bit_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
  return out;
}

// REQUIRES: |value| < 2^(8 * (2^31 - 1)), so the bit field fits 32 bits.
std::string write_v8_bigint(const mpz_class& value) {
  std::string out = header();
  out.push_back(static_cast<char>(kTagBigInt));
  // mpz_sizeinbase is exact for base 2 and gives 1 for zero, so zero is
  // written as the single magnitude byte 00.
  size_t length = (mpz_sizeinbase(value.get_mpz_t(), 2) + 7) / 8;
  uint32_t sign = sgn(value) < 0 ? 1 : 0;
  append_varint32(out, static_cast<uint32_t>(2 * length + sign));
  size_t start = out.size();
  out.resize(start + length, '\0');
  size_t written = 0;
  mpz_export(out.data() + start, &written, -1, 1, 0, 0, value.get_mpz_t());
  return out;
}

}  // namespace kv
