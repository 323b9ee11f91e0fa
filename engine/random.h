// Randomness of the storage engine: the operating system's random source
// (getrandom), the seeded generator behind version increments and retry
// delays, and version-4 UUIDs for queue message ids.
//
// Thread-safety: fill_os_random and format_uuid_v4 are pure/thread-safe;
// a Xoshiro256 is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

namespace kv {

// Fills `out` from the operating system's random source. False (with errno
// set) if the source failed.
bool fill_os_random(std::span<uint8_t> out);

// xoshiro256**: 256 bits of state, seeded with exactly the 32 bytes the
// backend draws from the OS. A UniformRandomBitGenerator.
class Xoshiro256 {
 public:
  using result_type = uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<uint64_t>::max(); }

  explicit Xoshiro256(const std::array<uint8_t, 32>& seed);
  // Seeded from the OS; if that fails, from the clock and the thread id
  // (only uniformity matters to its users).
  static Xoshiro256 from_os_random();

  result_type operator()();

 private:
  uint64_t s_[4];
};

// The 36-character lowercase text form of the version-4 UUID made from 16
// random bytes (version and variant bits set here).
std::string format_uuid_v4(std::array<uint8_t, 16> bytes);

}  // namespace kv
