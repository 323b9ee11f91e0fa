/*
 * Draws bytes from the operating system, runs a seeded generator and formats UUIDs. from_os_random
 * seeds through fill_os_random, or through splitmix64 when that fails; each later call then steps
 * the four state words without locking. format_uuid_v4 draws nothing itself: its caller supplies
 * the bytes.
 */
#include "engine/random.h"

#if defined(_WIN32)
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace kv {

#if defined(_WIN32)
bool fill_os_random(std::span<uint8_t> out) {
  return BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}
#else
bool fill_os_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // getrandom may fill less than asked, so the loop goes on from `done`; a call interrupted by a
    // signal is repeated.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}
#endif

namespace {

// `k` must be 1 to 63: shifting a 64-bit value by 64 is undefined.
uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

Xoshiro256::Xoshiro256(const std::array<uint8_t, 32>& seed) {
  std::memcpy(s_, seed.data(), sizeof s_);
  // The all-zero state is the generator's one fixed point.
  if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;
}

Xoshiro256 Xoshiro256::from_os_random() {
  std::array<uint8_t, 32> seed;
  if (!fill_os_random(seed)) {
    uint64_t x = static_cast<uint64_t>(
                     std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 std::hash<std::thread::id>{}(std::this_thread::get_id());
    // Stretches one 64-bit word to 32 seed bytes; splitmix64 advances x on each call, so the four
    // words differ.
    for (size_t i = 0; i < 4; ++i) {
      uint64_t w = splitmix64(x);
      std::memcpy(seed.data() + 8 * i, &w, 8);
    }
  }
  return Xoshiro256(seed);
}

Xoshiro256::result_type Xoshiro256::operator()() {
  // The result and t use s_[1] as it was before the step, so both are taken first.
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

std::string format_uuid_v4(std::array<uint8_t, 16> b) {
  // 0xff becomes 0x4f here (version 4) and 0xbf in b[8] (variant bits 10).
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    // Groups of 4, 2, 2, 2 and 6 bytes: 32 digits and 4 dashes make 36.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace kv
