/*
 * Checks the result encoders in two steps. The plain encode functions are compared with golden
 * bytes from another encoder and with short hex strings, which fixes the wire format.
 * SnapshotReadOutputWriter, which builds the same message entry by entry, is then compared with
 * encode, so its buffer growth and its moving of ranges can be tested with large inputs that need
 * no golden data.
 */
#include "proto/encode.h"

#include <gtest/gtest.h>

#include <string>

#include "proto/convert.h"
#include "proto/test_util.h"

namespace kv {
namespace {

using kv::testing::golden;
using kv::testing::hex;

// Works for each result message through the overloads of encode, and checks on the way that the
// size computed beforehand agrees with the size reported.
template <class M>
std::string encoded_hex(const M& m) {
  pb::EncodedBytes e = pb::encode(m);
  EXPECT_NE(e.data, nullptr);
  EXPECT_EQ(e.size, pb::encoded_size(m));
  return hex({reinterpret_cast<const char*>(e.data.get()), e.size});
}

Versionstamp vs(uint64_t version) { return Versionstamp::from_version(version); }

// Builds the kv entry that owns its strings, as opposed to pb::KvEntry, the message type the
// encoder takes.
KvEntry entry(std::string key, KvValue value, uint64_t version) {
  return KvEntry{std::move(key), std::move(value), vs(version)};
}

// The golden bytes are protobufjs's encoding of the same messages.
TEST(Encode, SnapshotReadOutputMatchesIndependentEncoder) {
  std::vector<ReadRangeOutput> empty(2);
  EXPECT_EQ(encoded_hex(snapshot_read_output(empty)), hex(golden("snapshot_read_output_empty_ranges")));
  // Each empty range is still written, as 0a 00. Then come field 4 as 20 01 and field 8 as 40 01;
  // field 2 is false and therefore absent.
  EXPECT_EQ(encoded_hex(snapshot_read_output(empty)), "0a000a0020014001");

  // The range in the middle stays empty, and the entries use three different kinds of value, the
  // last one with no bytes.
  std::vector<ReadRangeOutput> ranges(3);
  ranges[0].entries.push_back(entry("a", KvValue{KvValue::V8{"\xff\x0f\x22\x01\x78"}}, 1));
  ranges[0].entries.push_back(entry("b", KvValue{KvValue::U64{1}}, 2));
  ranges[2].entries.push_back(entry("c", KvValue{KvValue::Raw{""}}, 0x1fffffffffffff));
  EXPECT_EQ(encoded_hex(snapshot_read_output(ranges)), hex(golden("snapshot_read_output_entries")));
}

TEST(Encode, AtomicWriteOutputMatchesIndependentEncoder) {
  // Field 1 with status 2 and nothing else: the empty versionstamp and the empty list of failed
  // checks are left out.
  EXPECT_EQ(encoded_hex(atomic_write_output(std::nullopt)), "0802");
  EXPECT_EQ(encoded_hex(atomic_write_output(WriteCommit{vs(0x0102030405)})),
            hex(golden("atomic_write_output_success")));
  pb::AtomicWriteOutput failed;
  failed.status = pb::AwCheckFailure;
  // Zero is omitted as a single field but must be kept inside a packed list, or later indexes
  // would shift. The three varints take 1, 2 and 5 bytes, so the packed length is 8.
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
  // The empty strings are omitted, leaving the encoding as the entry's only field: one key byte
  // and a ten-byte varint, 11 bytes in all.
  m.keys.emplace_back().entry = pb::KvEntry{"", "", -1, ""};
  EXPECT_EQ(encoded_hex(m), hex(golden("kv_entry_negative_encoding")));
}

TEST(Encode, EmptyMessageAllocatesButHasSizeZero) {
  pb::EncodedBytes e = pb::encode(pb::AtomicWriteOutput{});
  // An empty message still owns a buffer, so its holder can release it like any other.
  EXPECT_NE(e.data, nullptr);
  EXPECT_EQ(e.size, 0u);
  EXPECT_EQ(encoded_hex(pb::WatchOutput{}), "");
}

// ---- SnapshotReadOutputWriter ----

std::string encoded_string(const pb::EncodedBytes& e) {
  // The size is passed explicitly because encoded bytes may contain zeros.
  return std::string(reinterpret_cast<const char*>(e.data.get()), e.size);
}

// The writer's bytes for `ranges`, given `expected` as its size guide.
std::string written(const std::vector<ReadRangeOutput>& ranges, uint64_t expected,
                    pb::SnapshotReadOutputWriter* reused = nullptr) {
  // Unused when `reused` is given; `expected` then has no effect either, since that writer keeps
  // the guide it was built with.
  pb::SnapshotReadOutputWriter fresh(expected);
  pb::SnapshotReadOutputWriter& w = reused ? *reused : fresh;
  for (const ReadRangeOutput& r : ranges) {
    w.begin_range();
    for (const KvEntry& e : r.entries) {
      KvValueView view;
      if (const auto* v8 = std::get_if<KvValue::V8>(&e.value.v)) view.v = KvValueView::V8{v8->data};
      if (const auto* raw = std::get_if<KvValue::Raw>(&e.value.v)) view.v = KvValueView::Raw{raw->data};
      if (const auto* u = std::get_if<KvValue::U64>(&e.value.v)) view.v = KvValueView::U64{u->value};
      w.add(entry_message(e.key, view, e.versionstamp));
    }
    w.end_range();
  }
  // The list of ranges is empty here because finish requires it; the ranges were already added
  // above, and this supplies the remaining fields.
  return encoded_string(w.finish(snapshot_read_output({})));
}

KvEntry raw_entry(size_t key_size, size_t value_size, uint64_t version) {
  return entry(std::string(key_size, 'k'), KvValue{KvValue::Raw{std::string(value_size, 'v')}}, version);
}

// Ranges with one entry each, of values `from` to `to` bytes long: their
// length prefixes cross a varint boundary.
std::vector<ReadRangeOutput> one_entry_ranges(size_t from, size_t to) {
  std::vector<ReadRangeOutput> ranges;
  // Both bounds are included. Around 128 and 16384 bytes of range body the length needs one more
  // byte, which changes the gap finish has to close.
  for (size_t n = from; n <= to; ++n) ranges.emplace_back().entries.push_back(raw_entry(1, n, n));
  return ranges;
}

TEST(SnapshotReadOutputWriter, WritesWhatEncodeWritesForTheSameEntries) {
  auto ranges = [](std::vector<std::vector<KvEntry>> lists) {
    std::vector<ReadRangeOutput> out;
    for (auto& l : lists) out.emplace_back().entries = std::move(l);
    return out;
  };
  const KvEntry small = raw_entry(3, 10, 7);
  const KvEntry big = raw_entry(2049, 300000, 0x1fffffffffffff);
  struct Case {
    const char* name;
    std::vector<ReadRangeOutput> ranges;
  };
  // The position of the largest range decides which way finish moves the others: earlier ones up,
  // later ones down.
  const std::vector<Case> cases = {
      {"no ranges", {}},
      {"one empty range", ranges({{}})},
      {"empty ranges around entries", ranges({{}, {small, small}, {}})},
      {"every value encoding, empty key and value",
       ranges({{entry("", KvValue{KvValue::Raw{""}}, 0), entry("a", KvValue{KvValue::V8{"\xff\x0f\x22"}}, 1),
                entry("b", KvValue{KvValue::U64{0x0102030405060708}}, 2), entry("c", KvValue{KvValue::U64{0}}, 3)}})},
      {"largest range first", ranges({{big, big}, {small}, {}, {small, small}})},
      {"largest range in the middle", ranges({{small}, {}, {big, small, big}, {small, small}, {}})},
      {"largest range last", ranges({{small, small}, {}, {big}})},
      {"prefixes across one and two bytes", one_entry_ranges(100, 140)},
      {"prefixes across two and three bytes", one_entry_ranges(16360, 16390)},
      {"a result of several megabytes", ranges({{big, big, big, big}, {big, big, big, big, big}, {big}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = encoded_string(pb::encode(snapshot_read_output(c.ranges)));
    uint64_t entries = 0;
    for (const ReadRangeOutput& r : c.ranges) entries += r.entries.size();
    // A guide that is right, far too small, and far too big.
    for (uint64_t guide : {entries, uint64_t{0}, uint64_t{1000}}) {
      // A plain comparison keeps megabytes of data out of the failure message.
      EXPECT_TRUE(written(c.ranges, guide) == expected) << "guide " << guide;
    }
  }
}

TEST(SnapshotReadOutputWriter, StartsOverAfterClearAndAfterFinish) {
  std::vector<ReadRangeOutput> first(2);
  first[1].entries.push_back(raw_entry(5, 200000, 4));
  std::vector<ReadRangeOutput> second(1);
  second[0].entries.push_back(raw_entry(1, 3, 9));

  pb::SnapshotReadOutputWriter w(10);
  w.begin_range();
  // The range is still open when clear is called, so neither its slot nor its entry may show up in
  // the next message.
  w.add(pb::KvEntry{"gone", "gone", 3, "0123456789"});  // a read that restarted
  w.clear();
  EXPECT_TRUE(written(first, 10, &w) == encoded_string(pb::encode(snapshot_read_output(first))));
  // finish gave its buffer away, so this message starts with a new one. It has fewer ranges than
  // the one before, so a range left over would show.
  EXPECT_TRUE(written(second, 10, &w) == encoded_string(pb::encode(snapshot_read_output(second))));
}

}  // namespace
}  // namespace kv
