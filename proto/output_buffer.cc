#include "proto/output_buffer.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace kv::pb {

namespace {

// Each buffer starts with a header holding its capacity; callers see the
// bytes after it. Large capacities are rounded up, so that results of
// slightly different sizes share buffers.
constexpr size_t kHeader = 16;
constexpr size_t kLargeStep = size_t{64} << 10;

struct Pool {
  std::mutex mu;
  std::vector<uint8_t*> kept;  // guarded by mu: headers of released large buffers
  size_t kept_bytes = 0;       // guarded by mu
};

// Never destroyed: Buffers may be released while the process exits.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

size_t capacity_of(const uint8_t* base) {
  size_t c;
  std::memcpy(&c, base, sizeof c);
  return c;
}
void set_capacity(uint8_t* base, size_t c) { std::memcpy(base, &c, sizeof c); }

}  // namespace

uint8_t* allocate_output(size_t size) {
  if (size == 0) size = 1;
  size_t capacity = size;
  if (size >= kReusedBufferMin) {
    capacity = (size + kLargeStep - 1) / kLargeStep * kLargeStep;
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    // The smallest kept buffer that fits, unless it is more than twice as
    // big as needed (that one is better kept for a bigger result).
    size_t best = p.kept.size();
    for (size_t i = 0; i < p.kept.size(); ++i) {
      const size_t c = capacity_of(p.kept[i]);
      if (c >= size && c <= 2 * capacity && (best == p.kept.size() || c < capacity_of(p.kept[best]))) {
        best = i;
      }
    }
    if (best != p.kept.size()) {
      uint8_t* base = p.kept[best];
      p.kept[best] = p.kept.back();
      p.kept.pop_back();
      p.kept_bytes -= capacity_of(base);
      return base + kHeader;
    }
  }
  auto* base = static_cast<uint8_t*>(std::malloc(kHeader + capacity));
  if (base == nullptr) throw std::bad_alloc();
  set_capacity(base, capacity);
  return base + kHeader;
}

void release_output(void* data) {
  if (data == nullptr) return;
  uint8_t* base = static_cast<uint8_t*>(data) - kHeader;
  const size_t capacity = capacity_of(base);
  if (capacity >= kReusedBufferMin) {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    if (p.kept_bytes + capacity <= kReusedBytesMax) {
      p.kept.push_back(base);
      p.kept_bytes += capacity;
      return;
    }
  }
  std::free(base);
}

size_t kept_output_bytes() {
  Pool& p = pool();
  std::lock_guard lock(p.mu);
  return p.kept_bytes;
}

}  // namespace kv::pb
