#include "proto/output_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kv::pb {
namespace {

TEST(OutputBuffer, ALargeReleasedBufferServesTheNextResultOfAboutItsSize) {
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

}  // namespace
}  // namespace kv::pb
