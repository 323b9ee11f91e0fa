// Helpers shared by the proto/ tests: hex conversion, golden bytes made by
// protobufjs (proto/testdata/golden.inc), and exact-size heap copies so
// AddressSanitizer sees any read past the end of an input.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kv::testing {

// Hex digits to bytes; spaces are ignored ("0a 02" is "0a02").
inline std::string unhex(std::string_view text) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out += char(nibble(digits[i]) << 4 | nibble(digits[i + 1]));
  return out;
}

inline std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The golden encodings by name, e.g. golden("atomic_write_full").
inline std::string golden(std::string_view name) {
  struct Entry {
    std::string_view name, hex;
  };
  static const Entry entries[] = {
#define GOLDEN(n, h) {#n, h},
#include "proto/testdata/golden.inc"
#undef GOLDEN
  };
  for (const Entry& e : entries)
    if (e.name == name) return unhex(e.hex);
  return "<no golden " + std::string(name) + ">";
}

// An exact-size heap copy of `bytes`: a read past its end is a heap
// overflow that AddressSanitizer reports (a std::string's spare capacity
// would hide it).
class HeapBytes {
 public:
  explicit HeapBytes(std::string_view bytes)
      : size_(bytes.size()), data_(new char[bytes.size() ? bytes.size() : 1]) {
    bytes.copy(data_.get(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  size_t size_;
  std::unique_ptr<char[]> data_;
};

}  // namespace kv::testing
