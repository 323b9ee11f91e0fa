/*
 * Checks the text and byte forms that Layout and the record functions give to a database's keys
 * and values. The engine relies on etcd's plain byte order for its ranges, so much of this
 * compares keys as strings: instants must sort as numbers do, due ranges must end exactly after
 * their instant, and databases must not reach into each other. The rest writes a form, reads it
 * back and expects foreign or damaged input to be refused.
 */
#include "etcd/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace kv::etcd {
namespace {

TEST(Time16, SortsLikeTheSignedInstantAndReadsBack) {
  // Listed in ascending order, extremes and negatives included, so the sortedness check on the
  // texts below proves the order.
  const std::vector<int64_t> instants = {INT64_MIN, -86400000, -1, 0, 1, 1700000000000, INT64_MAX};
  std::vector<std::string> texts;
  for (int64_t t : instants) {
    texts.push_back(time16(t));
    EXPECT_EQ(texts.back().size(), 16u);
    EXPECT_EQ(parse_time16(texts.back()), t);
  }
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
  // Empty, too short, not hexadecimal, and one digit too long.
  for (const char* bad : {"", "123", "zzzzzzzzzzzzzzzz", "00000000000000000"}) {
    EXPECT_EQ(parse_time16(bad), std::nullopt) << bad;
  }
}

TEST(Layout, KeysOfEachKindAreFoundAgainAndNoOtherKindPassesForThem) {
  const Layout layout("app");
  // The explicit length keeps the zero byte inside the key; a database key may hold any bytes.
  const std::string key("k\0\xff", 3);
  EXPECT_EQ(layout.user_key(layout.data(key)), std::string_view(key));
  EXPECT_EQ(layout.user_key(layout.meta()), std::nullopt);
  EXPECT_EQ(layout.user_key(layout.running("id")), std::nullopt);

  const std::string expiry_key = layout.expiry(-5, key);
  const auto expiry = layout.parse_expiry(expiry_key);  // views into expiry_key
  ASSERT_TRUE(expiry);
  EXPECT_EQ(expiry->first, -5);
  EXPECT_EQ(expiry->second, std::string_view(key));
  EXPECT_EQ(layout.parse_expiry(layout.data(key)), std::nullopt);

  const std::string queued_key = layout.queued(1234, "uuid");
  const auto queued = layout.parse_queued(queued_key);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->first, 1234);
  EXPECT_EQ(queued->second, "uuid");
  EXPECT_FALSE(layout.is_queued(layout.running("uuid")));
}

TEST(Layout, DueEndsIncludeTheInstantItselfAndNothingLater) {
  const Layout layout("p");
  EXPECT_LT(layout.queued(100, "zzz"), layout.queue_due_end(100));
  // An empty id gives the smallest key of the next millisecond, the closest one that must stay
  // outside.
  EXPECT_GE(layout.queued(101, ""), layout.queue_due_end(100));
  EXPECT_LT(layout.expiry(100, "\xff\xff"), layout.expiry_due_end(100));
  EXPECT_GE(layout.expiry(101, ""), layout.expiry_due_end(100));
}

TEST(Layout, ADatabaseLiesInsideItsRangeAndNoOtherPrefixReachesIt) {
  // "app/x" must not fall inside "app"'s range, nor "app" inside "ap"'s.
  const Layout app("app");
  // Includes a shorter prefix, longer ones, and one ending in the very byte that closes the range
  // of "app".
  for (const char* other : {"ap", "app/x", "app\x01", "apq", "appx"}) {
    const Layout o(other);
    for (const std::string& key : {o.meta(), o.data("k"), o.queued(0, "i"), o.running("i")}) {
      EXPECT_FALSE(key >= app.begin() && key < app.end()) << other;
    }
  }
  for (const std::string& key : {app.meta(), app.data("\xff"), app.expiry(INT64_MAX, "\xff"),
                                 app.queued(INT64_MAX, "\xff"), app.running("\xff"), app.marker("\xff")}) {
    EXPECT_TRUE(key >= app.begin() && key < app.end());
  }
}

TEST(Record, RoundTripsAndRefusesWhatItDidNotWrite) {
  const std::string bytes = encode_record(2, 0x0102030405060708, -1, std::string("\x2a\0\0\0\0\0\0\0", 8));
  const auto r = decode_record(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->encoding, 2);
  EXPECT_EQ(r->version, 0x0102030405060708u);
  EXPECT_EQ(r->expire_ms, -1);
  EXPECT_EQ(r->data, std::string_view("\x2a\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(decode_record(encode_record(3, 7, 1700000000000, ""))->expire_ms, 1700000000000);

  // The fixed fields before the value take more than 17 bytes, so this cut ends inside them.
  EXPECT_FALSE(decode_record(bytes.substr(0, 17)));
  std::string other_format = bytes;
  other_format[0] = '\x02';
  EXPECT_FALSE(decode_record(other_format));
}

}  // namespace
}  // namespace kv::etcd
