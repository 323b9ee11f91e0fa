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

}  // namespace
}  // namespace kv::pb
