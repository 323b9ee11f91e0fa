#include "proto/encode.h"

#include <gtest/gtest.h>

#include <string>

#include "proto/convert.h"
#include "proto/test_util.h"

namespace kv {
namespace {

using kv::testing::golden;
using kv::testing::hex;

template <class M>
std::string encoded_hex(const M& m) {
  pb::EncodedBytes e = pb::encode(m);
  EXPECT_NE(e.data, nullptr);
  EXPECT_EQ(e.size, pb::encoded_size(m));
  return hex({reinterpret_cast<const char*>(e.data.get()), e.size});
}

Versionstamp vs(uint64_t version) { return Versionstamp::from_version(version); }

KvEntry entry(std::string key, KvValue value, uint64_t version) {
  return KvEntry{std::move(key), std::move(value), vs(version)};
}

// The golden bytes are protobufjs's encoding of the same messages.
TEST(Encode, SnapshotReadOutputMatchesIndependentEncoder) {
  std::vector<ReadRangeOutput> empty(2);
  EXPECT_EQ(encoded_hex(snapshot_read_output(empty)), hex(golden("snapshot_read_output_empty_ranges")));
  EXPECT_EQ(encoded_hex(snapshot_read_output(empty)), "0a000a0020014001");

  std::vector<ReadRangeOutput> ranges(3);
  ranges[0].entries.push_back(entry("a", KvValue{KvValue::V8{"\xff\x0f\x22\x01\x78"}}, 1));
  ranges[0].entries.push_back(entry("b", KvValue{KvValue::U64{1}}, 2));
  ranges[2].entries.push_back(entry("c", KvValue{KvValue::Raw{""}}, 0x1fffffffffffff));
  EXPECT_EQ(encoded_hex(snapshot_read_output(ranges)), hex(golden("snapshot_read_output_entries")));
}

TEST(Encode, AtomicWriteOutputMatchesIndependentEncoder) {
  EXPECT_EQ(encoded_hex(atomic_write_output(std::nullopt)), "0802");
  EXPECT_EQ(encoded_hex(atomic_write_output(WriteCommit{vs(0x0102030405)})),
            hex(golden("atomic_write_output_success")));
  pb::AtomicWriteOutput failed;
  failed.status = pb::AwCheckFailure;
  failed.failed_checks = {0, 300, 4294967295u};
  EXPECT_EQ(encoded_hex(failed), hex(golden("atomic_write_output_failed_checks")));
}

TEST(Encode, WatchOutputMatchesIndependentEncoder) {
  std::vector<WatchKeyState> states{
      WatchKeyChanged{entry("a", KvValue{KvValue::Raw{"\x05"}}, 9)},
      WatchKeyChanged{std::nullopt},
      WatchKeyUnchanged{},
  };
  EXPECT_EQ(encoded_hex(watch_output(states)), hex(golden("watch_output_states")));
}

TEST(Encode, NegativeInt32IsSignExtended) {
  pb::WatchOutput m;
  m.status = -1;
  m.keys.emplace_back().entry = pb::KvEntry{"", "", -1, ""};
  EXPECT_EQ(encoded_hex(m), hex(golden("kv_entry_negative_encoding")));
}

TEST(Encode, EmptyMessageAllocatesButHasSizeZero) {
  pb::EncodedBytes e = pb::encode(pb::AtomicWriteOutput{});
  EXPECT_NE(e.data, nullptr);
  EXPECT_EQ(e.size, 0u);
  EXPECT_EQ(encoded_hex(pb::WatchOutput{}), "");
}

}  // namespace
}  // namespace kv
