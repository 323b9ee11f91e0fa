/*
 * Feeds protobuf bytes to the three request decoders and compares the outcome with what is
 * expected. Whole-message and error checks go through decode_text, which turns success and failure
 * alike into one string, so a single comparison covers the fields of a message or the full error.
 * Checks on single fields, merging and views call a decoder directly and inspect its result. Input
 * is either named golden data or hex spelled out in the test. Decoded messages point into their
 * input, so that input has to outlive any use of the result.
 */
#include "proto/decode.h"

#include <gtest/gtest.h>

#include <string>

#include "proto/render.h"
#include "proto/test_util.h"

namespace kv::pb {
namespace {

using kv::testing::golden;
using kv::testing::HeapBytes;
using kv::testing::unhex;

// Picks the decoder that decode_text runs, so that cases for different messages can share one
// table.
enum class Kind { SnapshotRead, AtomicWrite, Watch };

// Decodes an exact-size copy of `bytes`; gives the rendered message or the
// error text.
std::string decode_text(Kind kind, const std::string& bytes) {
  // Has to live until render returns, because the decoded message views these bytes. With no spare
  // room behind the last byte, a memory checker can notice a decoder reading too far.
  HeapBytes input(bytes);
  switch (kind) {
    case Kind::SnapshotRead: {
      auto r = decode_snapshot_read(input.view());
      return r ? render(*r) : r.error().text;
    }
    case Kind::AtomicWrite: {
      auto r = decode_atomic_write(input.view());
      return r ? render(*r) : r.error().text;
    }
    case Kind::Watch: {
      auto r = decode_watch(input.view());
      return r ? render(*r) : r.error().text;
    }
  }
  // Reached only for a value outside the three enumerators; each case above returns.
  return {};
}

// Starts each expected error text, including those of nested messages, where it stands once in
// front of the whole field path.
const std::string kPrefix = "failed to decode Protobuf message: ";

// Zero bytes are a valid message in which no field occurs, so decoding succeeds with empty lists
// instead of reporting a cut-off key.
TEST(Decode, EmptyInputIsEmptyMessage) {
  EXPECT_EQ(decode_text(Kind::SnapshotRead, ""), "SnapshotRead {\n    ranges: [],\n}");
  EXPECT_EQ(decode_text(Kind::AtomicWrite, ""),
            "AtomicWrite {\n    checks: [],\n    mutations: [],\n    enqueues: [],\n}");
  EXPECT_EQ(decode_text(Kind::Watch, ""), "Watch {\n    keys: [],\n}");
}

// Requests encoded by protobufjs.
TEST(Decode, SnapshotReadFromIndependentEncoder) {
  // The second range covers the less usual values: an empty start, a negative limit, which must
  // come back as -5 and not as a large positive number, and reverse left false.
  EXPECT_EQ(decode_text(Kind::SnapshotRead, golden("snapshot_read_two_ranges")),
            R"(SnapshotRead {
    ranges: [
        ReadRange {
            start: [1, 2],
            end: [1, 3],
            limit: 10,
            reverse: true,
        },
        ReadRange {
            start: [],
            end: [255],
            limit: -5,
            reverse: false,
        },
    ],
})");
}

TEST(Decode, AtomicWriteFromIndependentEncoder) {
  // The four mutations differ on purpose. The second has no value at all, while the fourth has one
  // whose fields are at their defaults, and the two must render differently. The fourth also
  // carries a mutation_type without a name, kept as the number 7, and the smallest int64 as its
  // expiry. The backoff schedule ends with the largest uint32.
  EXPECT_EQ(decode_text(Kind::AtomicWrite, golden("atomic_write_full")),
            R"(AtomicWrite {
    checks: [
        Check {
            key: [97],
            versionstamp: [0, 0, 0, 0, 0, 0, 1, 2, 0, 0],
        },
        Check {
            key: [98],
            versionstamp: [],
        },
    ],
    mutations: [
        Mutation {
            key: [107, 49],
            value: Some(
                KvValue {
                    data: [255, 15, 34, 1, 120],
                    encoding: VeV8,
                },
            ),
            mutation_type: MSet,
            expire_at_ms: 1700000000000,
            sum_min: [],
            sum_max: [],
            sum_clamp: false,
        },
        Mutation {
            key: [107, 50],
            value: None,
            mutation_type: MDelete,
            expire_at_ms: 0,
            sum_min: [],
            sum_max: [],
            sum_clamp: false,
        },
        Mutation {
            key: [107, 51],
            value: Some(
                KvValue {
                    data: [1, 0, 0, 0, 0, 0, 0, 0],
                    encoding: VeLe64,
                },
            ),
            mutation_type: MSum,
            expire_at_ms: 0,
            sum_min: [255, 15, 73, 0],
            sum_max: [255, 15, 73, 20],
            sum_clamp: true,
        },
        Mutation {
            key: [107, 52],
            value: Some(
                KvValue {
                    data: [],
                    encoding: VeUnspecified,
                },
            ),
            mutation_type: 7,
            expire_at_ms: -9223372036854775808,
            sum_min: [],
            sum_max: [],
            sum_clamp: false,
        },
    ],
    enqueues: [
        Enqueue {
            payload: [255, 15, 84],
            deadline_ms: 1700000000000,
            keys_if_undelivered: [
                [117, 49],
                [117, 50],
            ],
            backoff_schedule: [1000, 4294967295],
        },
    ],
})");
}

// A repeated integer field may arrive packed in one length-delimited field or as one varint field
// per element, and a decoder has to accept both whichever form the schema prefers.
TEST(Decode, UnpackedBackoffScheduleEqualsPacked) {
  auto unpacked = decode_atomic_write(golden("atomic_write_unpacked_backoff"));
  // Stops the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(unpacked.ok()) << unpacked.error().text;
  ASSERT_EQ(unpacked->enqueues.size(), 1u);
  EXPECT_EQ(unpacked->enqueues[0].backoff_schedule, (std::vector<uint32_t>{1000, 4294967295u}));
  EXPECT_EQ(unpacked->enqueues[0].deadline_ms, 5);
  // Packed and single occurrences mixed all append, in order.
  std::string bytes = unhex("1a 08  20 01  22 02 02 03  20 04");
  // Inside the 8-byte enqueue, 20 01 is field 4 as a single varint and appends 1, 22 02 02 03 is
  // the same field packed and appends 2 and 3, and 20 04 appends 4. A decoder that replaced the
  // list at each occurrence would end with 4 alone.
  auto mixed = decode_atomic_write(bytes);
  ASSERT_TRUE(mixed.ok()) << mixed.error().text;
  EXPECT_EQ(mixed->enqueues[0].backoff_schedule, (std::vector<uint32_t>{1, 2, 3, 4}));
}

TEST(Decode, UnknownFieldsAreSkipped) {
  // Fields 2 and 9 inside WatchKey, 3, 6 and 15 inside Watch.
  EXPECT_EQ(decode_text(Kind::Watch, golden("watch_unknown_fields")),
            "Watch {\n    keys: [\n        WatchKey {\n            key: [97],\n        },\n"
            "    ],\n}");
  // The middle key is empty but still counts as an element: a repeated message occurs once per
  // field on the wire, whatever its body holds.
  EXPECT_EQ(decode_text(Kind::Watch, golden("watch_three_keys")),
            "Watch {\n    keys: [\n"
            "        WatchKey {\n            key: [97],\n        },\n"
            "        WatchKey {\n            key: [],\n        },\n"
            "        WatchKey {\n            key: [0, 255],\n        },\n"
            "    ],\n}");
}

TEST(Decode, ScalarRules) {
  // Last occurrence wins; int32 keeps the low 32 bits of a 64-bit varint;
  // bool is true for any non-zero value.
  std::string bytes = unhex("0a 10  0a 01 01  0a 01 02  18 87 80 80 80 10  20 02  18 08");
  // The nested range is 16 bytes long. Its start is first 01, then 02; its limit is first
  // 4294967303, then 8; reverse is the varint 2. The later values must replace the earlier ones,
  // not add to them.
  auto r = decode_snapshot_read(bytes);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->ranges[0].start, "\x02");
  EXPECT_EQ(r->ranges[0].limit, 8);
  EXPECT_TRUE(r->ranges[0].reverse);
  // The same oversized limit without a later one to hide it: 87 80 80 80 10 is 2^32 + 7, and
  // dropping the high bits leaves 7.
  std::string low_bytes = unhex("0a 06  18 87 80 80 80 10");
  auto low = decode_snapshot_read(low_bytes);
  ASSERT_TRUE(low.ok());
  EXPECT_EQ(low->ranges[0].limit, 7);
  // int64 keeps all 64 bits; mutation_type a negative int32.
  std::string wide = unhex("12 16  20 fe ff ff ff ff ff ff ff ff 01  18 ff ff ff ff ff ff ff ff ff 01");
  auto w = decode_atomic_write(wide);
  ASSERT_TRUE(w.ok()) << w.error().text;
  EXPECT_EQ(w->mutations[0].expire_at_ms, -2);
  EXPECT_EQ(w->mutations[0].mutation_type, -1);
}

TEST(Decode, MutationValuePresenceAndMerging) {
  // In the third mutation, field 2 occurs three times: the first sets data to "A", the second sets
  // encoding to 2, and the empty third changes nothing. Keeping just the last occurrence would
  // lose both.
  std::string bytes = unhex(
      "12 02 0a 00"                                 // no field 2: no value
      "12 02 12 00"                                 // empty field 2: value with defaults
      "12 0b 12 03 0a 01 41  12 02 10 02  12 00");  // merged field by field
  auto w = decode_atomic_write(bytes);
  ASSERT_TRUE(w.ok()) << w.error().text;
  // Field 2 of the outer message is repeated, so its occurrences make three mutations, whereas
  // field 2 inside a mutation is a single message whose occurrences merge into one.
  ASSERT_EQ(w->mutations.size(), 3u);
  EXPECT_FALSE(w->mutations[0].value.has_value());
  ASSERT_TRUE(w->mutations[1].value.has_value());
  EXPECT_EQ(w->mutations[1].value->data, "");
  EXPECT_EQ(w->mutations[1].value->encoding, 0);
  ASSERT_TRUE(w->mutations[2].value.has_value());
  EXPECT_EQ(w->mutations[2].value->data, "A");
  EXPECT_EQ(w->mutations[2].value->encoding, 2);
}

// Callers rely on decoded bytes not being copies: they cost no allocation, but become invalid
// together with the input.
TEST(Decode, BytesAreViewsIntoTheInput) {
  std::string input = golden("atomic_write_full");
  auto w = decode_atomic_write(input);
  ASSERT_TRUE(w.ok());
  // Checks both ends of a view. The upper bound is inclusive because a view may finish exactly at
  // the end of the input.
  auto inside = [&](std::string_view v) {
    return v.data() >= input.data() && v.data() + v.size() <= input.data() + input.size();
  };
  // Samples a direct field, a field of an optional nested message and an element of a repeated
  // bytes field.
  EXPECT_TRUE(inside(w->checks[0].key));
  EXPECT_TRUE(inside(w->mutations[0].value->data));
  EXPECT_TRUE(inside(w->enqueues[0].keys_if_undelivered[1]));
}

// `depth` nested groups of an unknown field number (5, or 2 where unknown).
std::string groups(int depth, char start = '\x13', char end = '\x14') {
  // Opens all groups first and then closes them, so they nest rather than follow each other. Each
  // key is one byte, which makes the result 2 * depth bytes long; the hand-written length prefixes
  // below depend on that.
  return std::string(size_t(depth), start) + std::string(size_t(depth), end);
}

TEST(Decode, GroupsAreSkippedUpToTheRecursionLimit) {
  // Field 1 appears as a varint inside the group. In Watch itself that would be a wire type error,
  // but in a skipped group the contents are passed over by wire type alone.
  EXPECT_EQ(decode_text(Kind::Watch, unhex("1b 08 01 12 00 1c")), "Watch {\n    keys: [],\n}");
  EXPECT_EQ(decode_text(Kind::Watch, groups(100)), "Watch {\n    keys: [],\n}");
  // One level beyond the 100 that just passed. No field path precedes the message because the
  // groups sit directly in Watch.
  EXPECT_EQ(decode_text(Kind::Watch, groups(101)), kPrefix + "recursion limit reached");
  // A nested message uses one level of its own.
  std::string in_range = groups(99, '\x2b', '\x2c');
  // The prefix c6 01 is 198, the size of 99 nested groups. Comparing the first 12 characters is
  // enough to tell a rendered message from an error text.
  EXPECT_EQ(decode_text(Kind::SnapshotRead, "\x0a\xc6\x01" + in_range).substr(0, 12), "SnapshotRead");
  std::string deeper = groups(100, '\x2b', '\x2c');
  // The range takes one level and its 100 groups the rest, 101 in total. The length c8 01 is 200,
  // and the error now names the field being decoded.
  EXPECT_EQ(decode_text(Kind::SnapshotRead, "\x0a\xc8\x01" + deeper),
            kPrefix + "SnapshotRead.ranges: recursion limit reached");
}

// One malformed input and the exact error it must produce.
struct ErrorCase {
  const char* name;
  Kind kind;
  const char* hex;
  // Field paths run from the innermost field outwards, as in "KvValue.data: Mutation.value:
  // AtomicWrite.mutations".
  const char* error;  // after the common prefix
};

// Two length errors are told apart. In 0a 02 0a 05 the inner field wants more bytes than the input
// has, giving a buffer underflow. In 0a 02 0a 02 01 02 the bytes exist but lie beyond the 2 bytes
// of the enclosing message, giving a delimited length exceeded. Wire types are checked before the
// payload is read, so 0a 01 25 reports the type although no payload follows.
const ErrorCase kErrorCases[] = {
    {"cut-off key", Kind::SnapshotRead, "80", "invalid varint"},
    {"10th key byte above 1", Kind::Watch, "ff ff ff ff ff ff ff ff ff 02", "invalid varint"},
    {"11-byte varint", Kind::Watch, "ff ff ff ff ff ff ff ff ff ff 01", "invalid varint"},
    {"key above 32 bits", Kind::Watch, "80 80 80 80 10", "invalid key value: 4294967296"},
    {"wire type 6", Kind::Watch, "0e", "invalid wire type value: 6"},
    {"wire type 7", Kind::AtomicWrite, "0f", "invalid wire type value: 7"},
    {"field number 0", Kind::Watch, "02 00", "invalid tag value: 0"},
    {"limit as bytes", Kind::SnapshotRead, "0a 02 1a 00",
     "ReadRange.limit: SnapshotRead.ranges: invalid wire type: LengthDelimited (expected Varint)"},
    {"ranges as varint", Kind::SnapshotRead, "08 01",
     "SnapshotRead.ranges: invalid wire type: Varint (expected LengthDelimited)"},
    {"start as fixed64", Kind::SnapshotRead, "0a 09 09 00 00 00 00 00 00 00 00",
     "ReadRange.start: SnapshotRead.ranges: invalid wire type: SixtyFourBit (expected "
     "LengthDelimited)"},
    {"reverse as fixed32", Kind::SnapshotRead, "0a 01 25",
     "ReadRange.reverse: SnapshotRead.ranges: invalid wire type: ThirtyTwoBit (expected Varint)"},
    {"known field as end group", Kind::Watch, "0c",
     "Watch.keys: invalid wire type: EndGroup (expected LengthDelimited)"},
    {"known field as group", Kind::Watch, "0a 01 0b",
     "WatchKey.key: Watch.keys: invalid wire type: StartGroup (expected LengthDelimited)"},
    {"nested message past input", Kind::SnapshotRead, "0a 05 0a 01",
     "SnapshotRead.ranges: buffer underflow"},
    {"bytes past input", Kind::SnapshotRead, "0a 02 0a 05",
     "ReadRange.start: SnapshotRead.ranges: buffer underflow"},
    {"bytes past declared length", Kind::SnapshotRead, "0a 02 0a 02 01 02",
     "SnapshotRead.ranges: delimited length exceeded"},
    {"varint past declared length", Kind::SnapshotRead, "0a 01 18 05",
     "SnapshotRead.ranges: delimited length exceeded"},
    {"key cut off in nested", Kind::AtomicWrite, "12 01 80", "AtomicWrite.mutations: invalid varint"},
    {"unknown fixed64 past input", Kind::Watch, "11 01 02", "buffer underflow"},
    {"unknown fixed32 past input", Kind::Watch, "15 01", "buffer underflow"},
    {"unknown bytes past input", Kind::Watch, "12 05 00", "buffer underflow"},
    {"unknown varint cut off", Kind::Watch, "10 80", "invalid varint"},
    {"end group without group", Kind::Watch, "14", "unexpected end group tag"},
    {"end group of another field", Kind::Watch, "1b 24", "unexpected end group tag"},
    {"group never ended", Kind::Watch, "1b 08 01", "invalid varint"},
    {"end group inside nested", Kind::SnapshotRead, "0a 01 2c",
     "SnapshotRead.ranges: unexpected end group tag"},
    {"check versionstamp as varint", Kind::AtomicWrite, "0a 02 10 00",
     "Check.versionstamp: AtomicWrite.checks: invalid wire type: Varint (expected "
     "LengthDelimited)"},
    {"value encoding as bytes", Kind::AtomicWrite, "12 04 12 02 12 00",
     "KvValue.encoding: Mutation.value: AtomicWrite.mutations: invalid wire type: "
     "LengthDelimited (expected Varint)"},
    {"value data past input", Kind::AtomicWrite, "12 04 12 02 0a 09",
     "KvValue.data: Mutation.value: AtomicWrite.mutations: buffer underflow"},
    {"expire_at_ms cut off", Kind::AtomicWrite, "12 02 20 ff",
     "Mutation.expire_at_ms: AtomicWrite.mutations: invalid varint"},
    {"sum_clamp as bytes", Kind::AtomicWrite, "12 02 3a 00",
     "Mutation.sum_clamp: AtomicWrite.mutations: invalid wire type: LengthDelimited (expected "
     "Varint)"},
    {"backoff as fixed64", Kind::AtomicWrite, "1a 01 21",
     "Enqueue.backoff_schedule: AtomicWrite.enqueues: invalid wire type: SixtyFourBit "
     "(expected Varint)"},
    {"packed backoff past its length", Kind::AtomicWrite, "1a 04 22 01 80 01",
     "Enqueue.backoff_schedule: AtomicWrite.enqueues: delimited length exceeded"},
    {"packed backoff past input", Kind::AtomicWrite, "1a 02 22 05",
     "Enqueue.backoff_schedule: AtomicWrite.enqueues: buffer underflow"},
    {"undelivered key as varint", Kind::AtomicWrite, "1a 02 18 00",
     "Enqueue.keys_if_undelivered: AtomicWrite.enqueues: invalid wire type: Varint (expected "
     "LengthDelimited)"},
    {"deadline as bytes", Kind::AtomicWrite, "1a 02 12 00",
     "Enqueue.deadline_ms: AtomicWrite.enqueues: invalid wire type: LengthDelimited (expected "
     "Varint)"},
    {"first error wins", Kind::Watch, "0a 01 08 0e",
     "WatchKey.key: Watch.keys: invalid wire type: Varint (expected LengthDelimited)"},
};

TEST(Decode, ErrorTexts) {
  for (const ErrorCase& c : kErrorCases) {
    // The case name is printed on a mismatch, and the loop goes on, so one run shows all failing
    // cases.
    EXPECT_EQ(decode_text(c.kind, unhex(c.hex)), kPrefix + c.error) << c.name;
  }
}

}  // namespace
}  // namespace kv::pb
