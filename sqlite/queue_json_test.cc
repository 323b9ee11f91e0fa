/*
 * Compares the text of the two column writers character by character, with empty lists and the
 * ends of the number ranges among the inputs.
 */
#include "sqlite/queue_json.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace kv {
namespace {

TEST(QueueJson, BackoffSchedule) {
  EXPECT_EQ(backoff_schedule_json(DEFAULT_BACKOFF_SCHEDULE), "[100,1000,5000,30000,60000]");
  EXPECT_EQ(backoff_schedule_json({}), "[]");
  // 4294967295 has ten digits, the longest number the writer's buffer must hold.
  const std::vector<uint32_t> edge = {0, 4294967295u};
  EXPECT_EQ(backoff_schedule_json(edge), "[0,4294967295]");
}

TEST(QueueJson, KeysIfUndelivered) {
  const std::vector<std::string_view> two = {std::string_view("\x01\x02"), "\xff"};
  EXPECT_EQ(keys_if_undelivered_json(two), "[[1,2],[255]]");
  const std::vector<std::string_view> one = {"a"};
  EXPECT_EQ(keys_if_undelivered_json(one), "[[97]]");
  // The explicit length keeps the zero byte, which would otherwise end the string.
  const std::vector<std::string_view> empty_key = {std::string_view("", 0),
                                                   std::string_view("\0", 1)};
  EXPECT_EQ(keys_if_undelivered_json(empty_key), "[[],[0]]");
  EXPECT_EQ(keys_if_undelivered_json({}), "[]");
}

}  // namespace
}  // namespace kv
