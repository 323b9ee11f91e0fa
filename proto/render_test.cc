/*
 * Builds result messages by hand and compares their whole rendered text with literals, so a change
 * in indentation, field order, commas or the printing of defaults fails a test. No encoded bytes
 * are involved.
 */
#include "proto/render.h"

#include <gtest/gtest.h>

namespace kv::pb {
namespace {

// Requests are rendered in the decoder's tests; these cover the results.
TEST(Render, SnapshotReadOutput) {
  SnapshotReadOutput m;
  // The second range keeps its defaults, which covers an empty list next to a filled one.
  m.ranges.resize(2);
  // The explicit length 2 keeps the zero byte; a view made from the bare literal would stop there
  // and render [1].
  m.ranges[0].values.push_back(KvEntry{"a", std::string_view("\x01\0", 2), VeLe64, "\x09"});
  m.read_is_strongly_consistent = true;
  m.status = SrSuccess;
  EXPECT_EQ(render(m), R"(SnapshotReadOutput {
    ranges: [
        ReadRangeOutput {
            values: [
                KvEntry {
                    key: [97],
                    value: [1, 0],
                    encoding: VeLe64,
                    versionstamp: [9],
                },
            ],
        },
        ReadRangeOutput {
            values: [],
        },
    ],
    read_disabled: false,
    read_is_strongly_consistent: true,
    status: SrSuccess,
})");
}

TEST(Render, AtomicWriteOutputNamesAndBareNumbers) {
  AtomicWriteOutput m;
  m.status = AwCheckFailure;
  EXPECT_EQ(render(m),
            "AtomicWriteOutput {\n    status: AwCheckFailure,\n    versionstamp: [],\n"
            "    failed_checks: [],\n}");
  m.status = 3;  // not a defined status
  // A byte above 127 must print as 255, not as -1 where char is signed.
  m.versionstamp = "\xff";
  m.failed_checks = {4, 7};
  EXPECT_EQ(render(m),
            "AtomicWriteOutput {\n    status: 3,\n    versionstamp: [255],\n"
            "    failed_checks: [4, 7],\n}");
}

TEST(Render, WatchOutputOptionalEntry) {
  WatchOutput m;
  m.status = 1;
  // Encoding 6 has no name, so its number is expected.
  m.keys.push_back(WatchKeyOutput{true, KvEntry{"", "", 6, ""}});
  m.keys.push_back(WatchKeyOutput{false, std::nullopt});
  EXPECT_EQ(render(m), R"(WatchOutput {
    status: 1,
    keys: [
        WatchKeyOutput {
            changed: true,
            entry: Some(
                KvEntry {
                    key: [],
                    value: [],
                    encoding: 6,
                    versionstamp: [],
                },
            ),
        },
        WatchKeyOutput {
            changed: false,
            entry: None,
        },
    ],
})");
}

}  // namespace
}  // namespace kv::pb
