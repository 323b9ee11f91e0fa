#include "engine/v8_serialization.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <type_traits>

#include "engine/v8_test_support.h"

namespace kv {
namespace {

using testing::from_hex;
using testing::node_fixtures;
using testing::to_hex;

std::string render_double(double d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// "int32 -1", "uint32 7", "double 1.5", "bigint -256", "other 22" (the tag
// in hex) or "malformed".
std::string render(std::string_view bytes) {
  auto read = read_v8_value(bytes);
  if (!read.ok()) return "malformed";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, V8Int32>) return "int32 " + std::to_string(v.value);
        if constexpr (std::is_same_v<T, V8Uint32>) return "uint32 " + std::to_string(v.value);
        if constexpr (std::is_same_v<T, V8Double>) return "double " + render_double(v.value);
        if constexpr (std::is_same_v<T, V8BigInt>) return "bigint " + v.value.get_str();
        if constexpr (std::is_same_v<T, V8OtherKind>) {
          return "other " + to_hex(std::string(1, static_cast<char>(v.tag)));
        }
      },
      read.value());
}

// What each value Node serialized reads as.
const std::map<std::string, std::string> kFixtureReadings = {
    {"int_0", "int32 0"},
    {"int_1", "int32 1"},
    {"int_neg_1", "int32 -1"},
    {"int_max", "int32 2147483647"},
    {"int_min", "int32 -2147483648"},
    {"double_2_pow_31", "double 2147483648"},
    {"double_uint32_max", "double 4294967295"},
    {"double_2_pow_53", "double 9007199254740992"},
    {"double_1_5", "double 1.5"},
    {"double_neg_0", "double -0"},
    {"double_nan", "double nan"},
    {"double_inf", "double inf"},
    {"double_neg_inf", "double -inf"},
    {"bigint_0", "bigint 0"},
    {"bigint_1", "bigint 1"},
    {"bigint_neg_1", "bigint -1"},
    {"bigint_255", "bigint 255"},
    {"bigint_neg_256", "bigint -256"},
    {"bigint_2_pow_64_minus_1", "bigint 18446744073709551615"},
    {"bigint_2_pow_64", "bigint 18446744073709551616"},
    {"bigint_neg_2_pow_100", "bigint -1267650600228229401496703205376"},
    {"string_empty", "other 22"},
    {"string_one_byte", "other 22"},
    {"string_two_byte", "other 63"},
    {"object_empty", "other 6f"},
    {"object", "other 6f"},
    {"array_dense", "other 41"},
    {"array_sparse", "other 61"},
    {"null", "other 30"},
    {"undefined", "other 5f"},
    {"true", "other 54"},
    {"false", "other 46"},
    {"date", "other 44"},
    {"regexp", "other 52"},
    {"map", "other 3b"},
    {"set", "other 27"},
    {"number_object", "other 6e"},
    {"bigint_object", "other 7a"},
    {"buffer", "other 5c"},
};

TEST(V8Serialization, ReadsEveryValueNodeSerialized) {
  ASSERT_FALSE(node_fixtures().empty()) << "values.json not found; is KV_SOURCE_DIR set?";
  for (const auto& [name, bytes] : node_fixtures()) {
    auto expected = kFixtureReadings.find(name);
    ASSERT_NE(expected, kFixtureReadings.end()) << "fixture " << name << " has no expectation";
    EXPECT_EQ(render(bytes), expected->second) << name << " = " << to_hex(bytes);
  }
  for (const auto& [name, reading] : kFixtureReadings) {
    EXPECT_TRUE(node_fixtures().count(name)) << "expected fixture " << name << " is missing";
  }
}

// Every proper prefix of a number or BigInt is malformed; a prefix of another
// kind is malformed until its tag is in, and that kind from then on, since
// the payload of other kinds is not walked.
TEST(V8Serialization, TruncationsAreMalformedNeverOverread) {
  for (const auto& [name, bytes] : node_fixtures()) {
    const std::string full = render(bytes);
    for (size_t n = 0; n < bytes.size(); ++n) {
      // A copy of exactly n bytes lets AddressSanitizer catch any overread.
      std::string prefix = bytes.substr(0, n);
      const bool tag_in = n >= 3 && full.starts_with("other");
      EXPECT_EQ(render(prefix), tag_in ? full : "malformed") << name << " cut at " << n;
    }
  }
}

TEST(V8Serialization, HeaderValueAndMalformedBytes) {
  const std::pair<const char*, const char*> cases[] = {
      // Header.
      {"ff0e4902", "int32 1"},          // version 14
      {"0000ff0f4902", "int32 1"},      // padding before the version tag
      {"ff0d4902", "malformed"},        // version 13
      {"ff104902", "malformed"},        // version 16
      {"ff8f004902", "int32 1"},        // version 15 written in two bytes
      {"0f4902", "malformed"},          // no FF
      {"00", "malformed"},              // padding only
      {"ffff0f4902", "malformed"},      // version 2047
      // Prefixes before the value, trailing bytes.
      {"ff0f004902", "int32 1"},        // padding before the tag
      {"ff0f3f024902", "int32 1"},      // object count
      {"ff0f3f", "malformed"},          // object count cut off
      {"ff0f4902ffff", "int32 1"},      // bytes after the value are ignored
      // Varints.
      {"ff0f55ffffffff0f", "uint32 4294967295"},
      {"ff0f498000", "int32 0"},        // two-byte zero is still a varint
      {"ff0f49ffffffff1f", "malformed"},  // above 2^32
      {"ff0f49808080808000", "malformed"},  // six bytes
      {"ff0f49ff", "malformed"},        // cut off
      // Doubles and BigInts.
      {"ff0f4e00000000000000", "malformed"},  // 7 bytes
      {"ff0f5a0300", "bigint 0"},       // negative zero
      {"ff0f5a01", "malformed"},        // negative sign, no magnitude bytes
      {"ff0f5a1000000000000000ff", "bigint 18374686479671623680"},  // most significant last
      {"ff0f5a0301", "bigint -1"},
      {"ff0f5a0401", "malformed"},      // L = 2, one byte present
      {"ff0f5afeffffff0f", "malformed"},  // L = 2^31 - 1 with nothing behind it
      // Tags that begin no value.
      {"ff0f7b", "malformed"},          // end of object
      {"ff0f24", "malformed"},          // end of dense array
      {"ff0f2d", "malformed"},          // the hole
      {"ff0f56", "malformed"},          // a view without its buffer
      {"ff0f5e00", "malformed"},        // back-reference
      {"ff0f51", "malformed"},          // not a tag of the format
      {"ff0f01", "malformed"},
      {"ff0f", "malformed"},
  };
  for (const auto& [hex, expected] : cases) {
    EXPECT_EQ(render(from_hex(hex)), expected) << hex;
  }
}

TEST(V8Serialization, WritesVersion15InFewestBytes) {
  const std::pair<const char*, const char*> bigints[] = {
      {"0", "ff0f5a0200"},
      {"255", "ff0f5a02ff"},
      {"-256", "ff0f5a050001"},
      {"-10", "ff0f5a030a"},
      {"256", "ff0f5a040001"},
      {"18446744073709551615", "ff0f5a10ffffffffffffffff"},
      {"-1267650600228229401496703205376", "ff0f5a1b00000000000000000000000010"},
  };
  for (const auto& [value, hex] : bigints) {
    EXPECT_EQ(to_hex(write_v8_bigint(mpz_class(value))), hex) << value;
  }
  EXPECT_EQ(to_hex(write_v8_double(1.5)), "ff0f4e000000000000f83f");
  EXPECT_EQ(to_hex(write_v8_double(-0.0)), "ff0f4e0000000000000080");
  // 64 magnitude bytes: the bit field 128 needs a two-byte varint.
  EXPECT_EQ(to_hex(write_v8_bigint(mpz_class(1) << 511)).substr(0, 10), "ff0f5a8001");
}

TEST(V8Serialization, WrittenValuesReadBack) {
  for (const char* value : {"0", "1", "-1", "127", "-128", "65535", "-4294967296",
                            "340282366920938463463374607431768211455"}) {
    mpz_class b(value);
    EXPECT_EQ(render(write_v8_bigint(b)), "bigint " + b.get_str()) << value;
  }
  mpz_class huge = (mpz_class(1) << 4000) - 12345;
  EXPECT_EQ(render(write_v8_bigint(-huge)), "bigint " + mpz_class(-huge).get_str());
  for (double d : {0.0, -0.0, 3.5, -1e308, 5e-324}) {
    EXPECT_EQ(render(write_v8_double(d)), "double " + render_double(d)) << d;
  }
}

}  // namespace
}  // namespace kv
