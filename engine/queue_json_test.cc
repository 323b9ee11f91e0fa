/*
 * Checks the queue columns' JSON in both directions. The writer tests compare exact compact text.
 * The reader tests go through two helpers that turn a reader's outcome into one string, by writing
 * the parsed values back with the matching writer or by prefixing the error description. One table
 * lists accepted texts and another rejected ones, so a new case is a single row of input and
 * expected string.
 */
#include "engine/queue_json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kv {
namespace {

TEST(QueueJson, BackoffSchedule) {
  EXPECT_EQ(backoff_schedule_json(DEFAULT_BACKOFF_SCHEDULE), "[100,1000,5000,30000,60000]");
  EXPECT_EQ(backoff_schedule_json({}), "[]");
  // The smallest and largest 32-bit delays, the second needing all ten digits.
  const std::vector<uint32_t> edge = {0, 4294967295u};
  EXPECT_EQ(backoff_schedule_json(edge), "[0,4294967295]");
}

TEST(QueueJson, KeysIfUndelivered) {
  // The byte FF must come out as 255; where char is signed, writing it without the cast to uint8_t
  // would not.
  const std::vector<std::string_view> two = {std::string_view("\x01\x02"), "\xff"};
  EXPECT_EQ(keys_if_undelivered_json(two), "[[1,2],[255]]");
  const std::vector<std::string_view> one = {"a"};
  EXPECT_EQ(keys_if_undelivered_json(one), "[[97]]");
  // Explicit lengths are needed: built from a plain literal, a view stops at the first zero byte,
  // and the one-byte key would look the same as the empty one.
  const std::vector<std::string_view> empty_key = {std::string_view("", 0),
                                                   std::string_view("\0", 1)};
  EXPECT_EQ(keys_if_undelivered_json(empty_key), "[[],[0]]");
  EXPECT_EQ(keys_if_undelivered_json({}), "[]");
}

// What a reader makes of a text, as one string: the values, "null", or
// "error: " and the description.
std::string read_schedule(std::string_view text) {
  auto r = read_backoff_schedule(text);
  if (!r.ok()) return "error: " + r.error().description;
  // Tells `null` apart from an empty array, which reads as a present but empty list and prints as
  // "[]".
  if (!r->has_value()) return "null";
  // The first star opens the Result and the second the optional, so both checks above must come
  // first. The 64-bit writer is used because delays read back may exceed 32 bits.
  return remaining_schedule_json(**r);
}

std::string read_keys(std::string_view text) {
  auto r = read_keys_if_undelivered(text);
  if (!r.ok()) return "error: " + r.error().description;
  // The views borrow the strings held by r, so r has to stay alive until the text is written.
  std::vector<std::string_view> views(r->begin(), r->end());
  return keys_if_undelivered_json(views);
}

// Expected texts are the compact form, so differences in spacing vanish. The last schedule row
// covers the integer edges: "-0" is delivered as a signed integer and accepted as 0, and 2^64 - 1
// is the largest value taken.
TEST(QueueJson, ReadersAcceptAnyValidJsonOfTheirShape) {
  const std::pair<std::string_view, std::string_view> schedules[] = {
      {"[100,1000,5000,30000,60000]", "[100,1000,5000,30000,60000]"},
      {" [ 1 ,\n\t2 ]\r\n", "[1,2]"},
      {"[]", "[]"},
      {"null", "null"},
      {"\n null ", "null"},
      {"[0,-0,18446744073709551615]", "[0,0,18446744073709551615]"},
  };
  for (auto [text, read] : schedules) EXPECT_EQ(read_schedule(text), read) << text;

  const std::pair<std::string_view, std::string_view> keys[] = {
      {"[[1,2],[255]]", "[[1,2],[255]]"},
      {"[ [ 1 ,\n 2 ] ,\t[ ] , [0] ]", "[[1,2],[],[0]]"},
      {"[]", "[]"},
  };
  for (auto [text, read] : keys) EXPECT_EQ(read_keys(text), read) << text;
}

// Descriptions come in three forms: the parser's own message for malformed JSON, "invalid type"
// for a value of the wrong sort, and "invalid value" for an integer outside the range. The
// parser's messages are compared word for word, so a change of wording in nlohmann/json breaks
// these rows. 2^64 no longer fits 64 bits and reaches the reader as a float, yet is described as
// an integer because its token has no point or exponent; 1e3 has one and counts as floating point.
TEST(QueueJson, ReadersRejectOtherContentWithADescription) {
  const std::pair<std::string_view, std::string_view> schedules[] = {
      {"", "error: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
           "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"[1,]", "error: [json.exception.parse_error.101] parse error at line 1, column 4: syntax "
               "error while parsing value - unexpected ']'; expected '[', '{', or a literal"},
      {"[1] x", "error: [json.exception.parse_error.101] parse error at line 1, column 5: syntax "
                "error while parsing value - invalid literal; last read: '1] x'; expected end "
                "of input"},
      {"5", "error: invalid type: integer 5, expected an array of unsigned integers or null"},
      {"{}", "error: invalid type: object, expected an array of unsigned integers or null"},
      {"[-1]", "error: invalid value: integer -1, expected an unsigned 64-bit integer"},
      {"[18446744073709551616]",
       "error: invalid value: integer 18446744073709551616, expected an unsigned 64-bit integer"},
      {"[1.5]", "error: invalid type: floating point 1.5, expected an unsigned 64-bit integer"},
      {"[1e3]", "error: invalid type: floating point 1e3, expected an unsigned 64-bit integer"},
      {"[\"\\u0031\"]", "error: invalid type: string, expected an unsigned 64-bit integer"},
      {"[null]", "error: invalid type: null, expected an unsigned 64-bit integer"},
      {"[[1]]", "error: invalid type: array, expected an unsigned 64-bit integer"},
  };
  for (auto [text, read] : schedules) EXPECT_EQ(read_schedule(text), read) << text;

  // The expected part follows the nesting depth: an array of keys outside, a key inside one array,
  // a byte inside two. So 1 is a wrong type at depth one, while 256 and -1 at depth two are
  // integers out of range. The last text has 8 characters, so its missing bracket is reported at
  // column 9.
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"null", "error: invalid type: null, expected an array of keys"},
      {"[1]", "error: invalid type: integer 1, expected a key (an array of bytes)"},
      {"[[256]]", "error: invalid value: integer 256, expected a byte (an integer from 0 to 255)"},
      {"[[-1]]", "error: invalid value: integer -1, expected a byte (an integer from 0 to 255)"},
      {"[[[1]]]", "error: invalid type: array, expected a byte (an integer from 0 to 255)"},
      {"[[true]]", "error: invalid type: boolean true, expected a byte (an integer from 0 to 255)"},
      {"[[1],[2]", "error: [json.exception.parse_error.101] parse error at line 1, column 9: "
                   "syntax error while parsing array - unexpected end of input; expected ']'"},
  };
  // The input is printed on failure, as the descriptions alone can be alike for different texts.
  for (auto [text, read] : keys) EXPECT_EQ(read_keys(text), read) << text;
}

}  // namespace
}  // namespace kv
