/*
 * Checks the value and versionstamp conversions against exact bytes, and the wall clock against
 * the standard library's. Decoding is tried with owning and viewing values, with unknown encoding
 * numbers and with U64 data of the wrong length. Encoding is checked for each of the three kinds,
 * and one value goes through both directions.
 */
#include "proto/interface.h"

#include <gtest/gtest.h>

#include <chrono>

#include "proto/test_util.h"
#include "proto/time.h"

namespace kv {
namespace {

using kv::testing::hex;

TEST(Versionstamp, BigEndianVersionThenTwoZeroBytes) {
  EXPECT_EQ(hex(Versionstamp::from_version(0x0102030405060708).view()), "01020304050607080000");
  // Byte order is version order, also across a byte boundary.
  EXPECT_LT(Versionstamp::from_version(255), Versionstamp::from_version(256));
  // The view must order the same way as the struct, since it is compared as a plain byte string.
  EXPECT_LT(Versionstamp::from_version(255).view(), Versionstamp::from_version(256).view());
}

TEST(KvValue, FromEncoded) {
  auto v8 = kv_value_from_encoded("ab", 1);
  ASSERT_TRUE(v8.has_value());
  EXPECT_EQ(std::get<KvValue::V8>(v8->v).data, "ab");
  auto raw = kv_value_view_from_encoded("cd", 3);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::get<KvValueView::Raw>(raw->v).data, "cd");
  // The explicit length of 8 keeps the embedded zero bytes, at which a C string would end. Read
  // little-endian, 02 is the lowest byte, 01 adds 0x100 and the final 80 sets the top bit.
  auto u64 = kv_value_from_encoded(std::string("\x02\x01\0\0\0\0\0\x80", 8), 2);
  ASSERT_TRUE(u64.has_value());
  EXPECT_EQ(std::get<KvValue::U64>(u64->v).value, 0x8000000000000102u);
  // The last number has 1 in its low 32 bits, so it would pass for V8 if the encoding were
  // narrowed.
  for (int64_t encoding : {int64_t(0), int64_t(4), int64_t(-1), int64_t(1) << 32 | 1})
    EXPECT_FALSE(kv_value_from_encoded("x", encoding).has_value()) << encoding;
  // One byte too short here and one too long below: U64 needs exactly 8.
  EXPECT_FALSE(kv_value_from_encoded(std::string(7, '\0'), 2).has_value());
  EXPECT_FALSE(kv_value_view_from_encoded(std::string(9, '\0'), 2).has_value());
}

TEST(KvValue, ToEncoded) {
  KvValue one{KvValue::U64{1}};
  EncodedValue e = kv_value_to_encoded(one);
  EXPECT_EQ(hex(e.data), "0100000000000000");
  EXPECT_EQ(e.encoding, ValueEncoding::U64);
  EncodedValue copy = e;  // a copy still views the value, not a temporary
  EXPECT_EQ(hex(copy.data), "0100000000000000");

  KvValueView raw{KvValueView::Raw{"xyz"}};
  EXPECT_EQ(kv_value_to_encoded(raw).data, "xyz");
  EXPECT_EQ(kv_value_to_encoded(raw).encoding, ValueEncoding::Bytes);
  KvValue v8{KvValue::V8{"\xff\x0f"}};
  EXPECT_EQ(kv_value_to_encoded(v8).encoding, ValueEncoding::V8);
  // Round trip through the stored form.
  EncodedValue stored = kv_value_to_encoded(v8);
  auto back = kv_value_from_encoded(stored.data, int64_t(stored.encoding));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<KvValue::V8>(back->v).data, "\xff\x0f");
}

TEST(Time, UtcNowIsTheWallClockInMilliseconds) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Read between two other clock readings, all cut to whole milliseconds, so it must lie between
  // them as long as the system clock is not set back meanwhile.
  int64_t now = utc_now().ms;
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace kv
