#include "proto/output_buffer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace kv::pb {

namespace {

// Callers see the bytes after a header of two words just before them: the
// capacity of the whole allocation (counted from the end of its first
// header) and how many of its leading bytes advance_output dropped, so the
// allocation starts at data - kHeader - dropped. Large capacities are
// rounded up, so that results of slightly different sizes share buffers.
constexpr size_t kHeader = 16;
constexpr size_t kLargeStep = size_t{64} << 10;

struct Pool {
  std::mutex mu;
  std::vector<uint8_t*> kept;  // guarded by mu: bases of released large buffers
  size_t kept_bytes = 0;       // guarded by mu
};

// Never destroyed: Buffers may be released while the process exits.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

size_t word_at(const uint8_t* p) {
  size_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
void set_word(uint8_t* p, size_t w) { std::memcpy(p, &w, sizeof w); }

// Header fields, read through the data pointer.
size_t capacity_of(const uint8_t* data) { return word_at(data - kHeader); }
size_t dropped_of(const uint8_t* data) { return word_at(data - kHeader + sizeof(size_t)); }
void set_header(uint8_t* data, size_t capacity, size_t dropped) {
  set_word(data - kHeader, capacity);
  set_word(data - kHeader + sizeof(size_t), dropped);
}

size_t rounded_capacity(size_t size) {
  if (size == 0) return 1;
  return size >= kReusedBufferMin ? (size + kLargeStep - 1) / kLargeStep * kLargeStep : size;
}

// Takes a kept buffer whose capacity is at least `size` and at most
// `most`: the smallest at least `prefer`, else (if `fallback_largest`)
// the largest; none: null.
uint8_t* take_kept(size_t size, size_t most, size_t prefer, bool fallback_largest) {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  const size_t none = p.kept.size();
  size_t best = none;
  size_t largest = none;
  for (size_t i = 0; i < p.kept.size(); ++i) {
    const size_t c = word_at(p.kept[i]);
    if (c < size || c > most) continue;
    if (c >= prefer && (best == none || c < word_at(p.kept[best]))) best = i;
    if (largest == none || c > word_at(p.kept[largest])) largest = i;
  }
  if (best == none && fallback_largest) best = largest;
  if (best == none) return nullptr;
  uint8_t* base = p.kept[best];
  p.kept[best] = p.kept.back();
  p.kept.pop_back();
  p.kept_bytes -= word_at(base);
  return base + kHeader;
}

uint8_t* new_buffer(size_t capacity) {
  auto* base = static_cast<uint8_t*>(std::malloc(kHeader + capacity));
  if (base == nullptr) throw std::bad_alloc();
  set_header(base + kHeader, capacity, 0);
  return base + kHeader;
}

}  // namespace

uint8_t* allocate_output(size_t size) {
  const size_t capacity = rounded_capacity(size);
  if (capacity >= kReusedBufferMin) {
    // The smallest kept buffer that fits, unless it is more than twice as
    // big as needed (that one is better kept for a bigger result).
    if (uint8_t* kept = take_kept(size, 2 * capacity, size, false)) return kept;
  }
  return new_buffer(capacity);
}

uint8_t* grow_output(uint8_t* data, size_t used, size_t size, size_t hint) {
  if (data && capacity_of(data) >= size) return data;
  const size_t capacity = rounded_capacity(std::max(size, hint));
  if (capacity >= kReusedBufferMin) {
    if (uint8_t* kept = take_kept(size, SIZE_MAX, capacity, true)) {
      if (used > 0) std::memcpy(kept, data, used);
      release_output(data);
      return kept;
    }
  }
  if (!data) return new_buffer(capacity);
  // realloc moves large blocks by remapping their pages, without copying.
  auto* base = static_cast<uint8_t*>(std::realloc(data - kHeader, kHeader + capacity));
  if (base == nullptr) throw std::bad_alloc();
  set_header(base + kHeader, capacity, 0);
  return base + kHeader;
}

size_t output_capacity(const uint8_t* data) { return capacity_of(data) - dropped_of(data); }

uint8_t* advance_output(uint8_t* data, size_t n) {
  if (n == 0) return data;
  const size_t capacity = capacity_of(data);
  const size_t dropped = dropped_of(data);
  // The new header overwrites only the old one and the dropped bytes.
  set_header(data + n, capacity, dropped + n);
  return data + n;
}

void release_output(void* data) {
  if (data == nullptr) return;
  auto* p = static_cast<uint8_t*>(data);
  const size_t capacity = capacity_of(p);
  uint8_t* base = p - kHeader - dropped_of(p);
  if (capacity >= kReusedBufferMin) {
    Pool& pl = pool();
    std::lock_guard lock(pl.mu);
    if (pl.kept_bytes + capacity <= kReusedBytesMax) {
      set_header(base + kHeader, capacity, 0);
      pl.kept.push_back(base);
      pl.kept_bytes += capacity;
      return;
    }
  }
  std::free(base);
}

void* copy_around_cache(void* dst, const void* src, size_t n) {
#if defined(__SSE2__)
  constexpr size_t kMin = 4096;
  constexpr size_t kLine = 64;
  if (n < kMin) return std::memcpy(dst, src, n);
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  // Non-temporal stores need a 16-byte aligned destination.
  const size_t head = (16 - (reinterpret_cast<uintptr_t>(d) & 15)) & 15;
  std::memcpy(d, s, head);
  size_t i = head;
  for (; i + kLine <= n; i += kLine) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 48), e);
  }
  std::memcpy(d + i, s + i, n - i);
  // Non-temporal stores are not ordered with later ones: make them visible
  // before the buffer can be handed to another thread.
  _mm_sfence();
  return dst;
#else
  return std::memcpy(dst, src, n);
#endif
}

size_t kept_output_bytes() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.kept_bytes;
}

}  // namespace kv::pb
