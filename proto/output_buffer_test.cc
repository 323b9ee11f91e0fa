#include "proto/output_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kv::pb {
namespace {

// Takes out of the way whatever other tests left kept (each call takes
// the largest kept buffer, since none is as big as its hint), and gives it
// back at the end.
struct PoolSetAside {
  std::vector<uint8_t*> held;
  PoolSetAside() {
    while (kept_output_bytes() > 0) held.push_back(grow_output(nullptr, 0, 1, kReusedBytesMax * 4));
  }
  ~PoolSetAside() {
    for (uint8_t* p : held) release_output(p);
  }
};

TEST(OutputBuffer, ALargeReleasedBufferServesTheNextResultOfAboutItsSize) {
  const PoolSetAside others;
  uint8_t* a = allocate_output(3 * kReusedBufferMin);
  std::memset(a, 1, 3 * kReusedBufferMin);  // every byte is usable
  release_output(a);
  uint8_t* b = allocate_output(3 * kReusedBufferMin - 100);
  EXPECT_EQ(b, a);
  // Far smaller results do not take it: it stays for a big one.
  uint8_t* c = allocate_output(kReusedBufferMin);
  EXPECT_NE(c, a);
  release_output(b);
  release_output(c);
  uint8_t* d = allocate_output(3 * kReusedBufferMin);
  EXPECT_EQ(d, a);
  release_output(d);
}

TEST(OutputBuffer, SmallBuffersAndNullGoBackToMallocAndTheKeptBytesAreBounded) {
  const PoolSetAside others;
  release_output(nullptr);
  uint8_t* small = allocate_output(0);
  ASSERT_NE(small, nullptr);
  release_output(small);

  // More released than may be kept: the surplus is freed.
  const size_t before = kept_output_bytes();
  const size_t n = kReusedBytesMax / (4 * kReusedBufferMin) + 4;
  std::vector<uint8_t*> held;
  for (size_t i = 0; i < n; ++i) held.push_back(allocate_output(4 * kReusedBufferMin));
  for (uint8_t* p : held) release_output(p);
  EXPECT_GT(kept_output_bytes(), before);
  EXPECT_LE(kept_output_bytes(), kReusedBytesMax);
  // Taking them again empties the pool of them.
  for (uint8_t*& p : held) p = allocate_output(4 * kReusedBufferMin);
  EXPECT_LE(kept_output_bytes(), before);
  for (uint8_t* p : held) release_output(p);
}

TEST(OutputBuffer, AGrowingBufferKeepsItsBytesAndMovesIntoAKeptOneNearItsHint) {
  const PoolSetAside others;
  uint8_t* kept_small = allocate_output(2 * kReusedBufferMin);
  uint8_t* kept_near = allocate_output(6 * kReusedBufferMin);
  release_output(kept_small);
  release_output(kept_near);

  uint8_t* p = grow_output(nullptr, 0, 100, 100);
  EXPECT_GE(output_capacity(p), 100u);
  std::memset(p, 7, 100);
  EXPECT_EQ(grow_output(p, 100, 100, 5000), p);  // fits already: unchanged
  // Expected to become about 5 MiB: the kept 6 MiB buffer, not the 2 MiB one.
  p = grow_output(p, 100, 200, 5 * kReusedBufferMin);
  EXPECT_EQ(p, kept_near);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 100), std::vector<uint8_t>(100, 7));
  // Past every kept buffer: reallocated, bytes kept.
  const size_t big = 8 * kReusedBufferMin;
  p = grow_output(p, 100, big, big);
  EXPECT_GE(output_capacity(p), big);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 100), std::vector<uint8_t>(100, 7));
  release_output(p);
  uint8_t* again = allocate_output(2 * kReusedBufferMin);
  EXPECT_EQ(again, kept_small);
  release_output(again);
}

TEST(OutputBuffer, AnAdvancedBufferIsReleasedWholeAndServesAgain) {
  const PoolSetAside others;
  const size_t size = 3 * kReusedBufferMin;
  uint8_t* a = allocate_output(size);
  const size_t capacity = output_capacity(a);
  uint8_t* b = advance_output(a, 5);
  EXPECT_EQ(b, a + 5);
  EXPECT_EQ(output_capacity(b), capacity - 5);
  uint8_t* c = advance_output(b, 20);
  EXPECT_EQ(c, a + 25);
  release_output(c);
  uint8_t* d = allocate_output(size);
  EXPECT_EQ(d, a);
  EXPECT_GE(output_capacity(d), size);
  release_output(d);

  // Small buffers go back to malloc the same way (checked by the sanitizers).
  release_output(advance_output(allocate_output(64), 3));
}

TEST(OutputBuffer, CopyAroundCacheCopiesEveryByteAtAnyAlignmentAndSize) {
  std::vector<uint8_t> src(70000);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 7 + i / 251);
  for (size_t size : {0, 1, 4095, 4096, 4097, 4096 + 63, 65536, 65536 + 17, 70000 - 31}) {
    for (size_t offset : {0, 1, 15, 16, 31}) {
      std::vector<uint8_t> dst(size + 64, 0xee);
      copy_around_cache(dst.data() + offset, src.data() + 31 - (offset % 32), size);
      SCOPED_TRACE(std::to_string(size) + " bytes at offset " + std::to_string(offset));
      EXPECT_TRUE(std::equal(dst.begin() + long(offset), dst.begin() + long(offset + size),
                             src.begin() + long(31 - offset % 32)));
      // Nothing around the copy is touched.
      EXPECT_TRUE(std::all_of(dst.begin(), dst.begin() + long(offset), [](uint8_t b) { return b == 0xee; }));
      EXPECT_TRUE(std::all_of(dst.begin() + long(offset + size), dst.end(), [](uint8_t b) { return b == 0xee; }));
    }
  }
}

}  // namespace
}  // namespace kv::pb
