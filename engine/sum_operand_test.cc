/*
 * Checks decoding, encoding and bounded addition with tables whose expected results are plain
 * text. The render overloads turn operands and decode results into strings, so a row needs one
 * literal and a failure prints readably. Encodings are compared as hex, decoded again, and also
 * passed through a temporary file to a node process when node can be run.
 */
#include "engine/sum_operand.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/v8_test_support.h"

namespace kv {
namespace {

using testing::from_hex;
using testing::node_fixture;
using testing::to_hex;

using BigInt = SumOperand::BigInt;
using Number = SumOperand::Number;
using KvU64 = SumOperand::KvU64;

// Takes text because the cases go beyond 64 bits. gmpxx derives the base from the leading
// characters, so a nonzero literal must not start with 0, which would make it octal.
SumOperand big(const char* decimal) { return SumOperand{BigInt{mpz_class(decimal)}}; }
SumOperand num(double d) { return SumOperand{Number{d}}; }
SumOperand u64(uint64_t n) { return SumOperand{KvU64{n}}; }

// "BigInt -256", "Number 1.5", "KvU64 7".
std::string render(const SumOperand& op) {
  // The kind comes first, so a Number 10 and a KvU64 10 do not compare equal as text.
  std::string out(op.kind_name());
  out += ' ';
  if (const auto* b = std::get_if<BigInt>(&op.v)) return out + b->value.get_str();
  if (const auto* u = std::get_if<KvU64>(&op.v)) return out + std::to_string(u->value);
  double d = std::get<Number>(op.v).value;
  // printf may show a NaN as "-nan" when its sign bit is set, which inf + -inf can produce on some
  // processors.
  if (std::isnan(d)) return out + "nan";  // whatever its sign bit
  char buf[40];
  // Seventeen significant digits tell any two finite doubles apart, and negative zero prints as
  // "-0". Values without a short binary form print long: 0.1 becomes 0.10000000000000001, so
  // expected texts must be written that way.
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return out + buf;
}

// Keeps the three outcomes apart: an error, a success without an operand ("none"), and a success
// with one.
std::string render(const Result<std::optional<SumOperand>, SumOperandError>& r) {
  if (!r.ok()) return "error " + std::string(sum_operand_error_text(r.error()));
  return r.value() ? render(*r.value()) : "none";
}

KvValueView v8(const std::string& bytes) { return KvValueView{KvValueView::V8{bytes}}; }

TEST(DecodeOperand, ValuesOfEveryEncoding) {
  // Version 13 lies just below the accepted 14 and 15. The payload 49 02 is a valid int32 1, so
  // only the header can cause the rejection.
  const std::string version13 = from_hex("ff0d4902");
  const std::string no_header = from_hex("4902");
  // The varint FF FF FF FF 0F holds four groups of seven one bits plus 0F shifted by 28, which is
  // 2^32 - 1. A reader that treated it as signed would give -1.
  const std::string uint32 = from_hex("ff0f55ffffffff0f");
  const std::pair<KvValueView, const char*> cases[] = {
      {KvValueView{KvValueView::U64{7}}, "KvU64 7"},
      {KvValueView{KvValueView::U64{UINT64_MAX}}, "KvU64 18446744073709551615"},
      {KvValueView{KvValueView::Raw{"\x49\x02"}}, "error unsupported value type"},
      {KvValueView{KvValueView::Raw{""}}, "error unsupported value type"},
      {v8(""), "none"},
      {v8(node_fixture("int_neg_1")), "Number -1"},
      {v8(node_fixture("int_min")), "Number -2147483648"},
      {v8(uint32), "Number 4294967295"},
      {v8(node_fixture("double_2_pow_31")), "Number 2147483648"},
      {v8(node_fixture("double_1_5")), "Number 1.5"},
      {v8(node_fixture("double_neg_0")), "Number -0"},
      {v8(node_fixture("double_nan")), "Number nan"},
      {v8(node_fixture("bigint_0")), "BigInt 0"},
      {v8(node_fixture("bigint_neg_256")), "BigInt -256"},
      {v8(node_fixture("bigint_2_pow_64_minus_1")), "BigInt 18446744073709551615"},
      {v8(node_fixture("bigint_neg_2_pow_100")), "BigInt -1267650600228229401496703205376"},
      {v8(node_fixture("string_one_byte")), "error unsupported value type"},
      {v8(node_fixture("null")), "error unsupported value type"},
      {v8(node_fixture("bigint_object")), "error unsupported value type"},
      {v8(node_fixture("object")), "error unsupported value type"},
      {v8(version13), "error invalid v8 value"},
      {v8(no_header), "error invalid v8 value"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(render(decode_operand(value)), expected) << expected;
  }
  // decode_operand does not return OperandEmpty, as empty V8 bytes give no operand instead, so the
  // text is checked directly.
  EXPECT_EQ(sum_operand_error_text(SumOperandError::OperandEmpty), "operand cannot be empty");
}

// The prefix names the stored alternative, so a row fails if the right number is stored in the
// wrong form.
std::string encoded(const SumOperand& op) {
  KvValue v = encode_operand(op);
  if (const auto* u = std::get_if<KvValue::U64>(&v.v)) return "U64 " + std::to_string(u->value);
  return "V8 " + to_hex(std::get<KvValue::V8>(v.v).data);
}

TEST(EncodeOperand, WritesFewestBytesAndReadsBack) {
  // The byte after 5A is twice the magnitude length plus the sign. For -256 the magnitude is 00
  // 01, least significant byte first, so the field is 2 * 2 + 1 = 05; 255 needs one byte and no
  // sign, giving 02 and FF.
  const std::pair<SumOperand, const char*> cases[] = {
      {u64(7), "U64 7"},
      {num(3.5), "V8 ff0f4e0000000000000c40"},
      {num(12), "V8 ff0f4e0000000000002840"},
      {big("0"), "V8 ff0f5a0200"},
      {big("255"), "V8 ff0f5a02ff"},
      {big("-256"), "V8 ff0f5a050001"},
      {big("-10"), "V8 ff0f5a030a"},
  };
  for (const auto& [op, expected] : cases) {
    EXPECT_EQ(encoded(op), expected) << render(op);
    // Held in a local so the bytes outlive the view built from them below.
    KvValue v = encode_operand(op);
    const auto* bytes = std::get_if<KvValue::V8>(&v.v);
    KvValueView view = bytes ? v8(bytes->data)
                             : KvValueView{KvValueView::U64{std::get<KvValue::U64>(v.v).value}};
    // Comparing rendered text requires both kind and value to survive the round trip.
    EXPECT_EQ(render(decode_operand(view)), render(op));
  }
}

// Node's own deserializer reads what encode_operand writes.
TEST(EncodeOperand, NodeReadsTheEncodings) {
  // The shell returns a nonzero status when node cannot be run, and the test is then skipped
  // instead of failing.
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node not found";
  // Expected texts are in JavaScript notation, with an n suffix for BigInts. The literal
  // 9007199254740993 is 2^53 + 1, which no double can hold, so it rounds to 9007199254740992
  // before encoding.
  const std::pair<SumOperand, const char*> cases[] = {
      {num(3.5), "3.5"},
      {num(-0.0), "-0"},
      {num(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {num(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {num(9007199254740993.0), "9007199254740992"},
      {big("0"), "0n"},
      {big("1"), "1n"},
      {big("-1"), "-1n"},
      {big("255"), "255n"},
      {big("-256"), "-256n"},
      {big("18446744073709551615"), "18446744073709551615n"},
      {big("18446744073709551616"), "18446744073709551616n"},
      {big("-1267650600228229401496703205376"), "-1267650600228229401496703205376n"},
  };
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  auto file = std::filesystem::temp_directory_path() /
              ("kv_encodings_" + std::to_string(::getpid()) + ".txt");
  {
    // The enclosing block closes the stream, which flushes it, before node opens the file.
    std::ofstream out(file);
    for (const auto& [op, expected] : cases) {
      // Each line holds the hex bytes, a space and the expected text. std::get throws for a U64
      // value, so this table can hold only Number and BigInt operands.
      out << to_hex(std::get<KvValue::V8>(encode_operand(op).v).data) << ' ' << expected << '\n';
    }
  }
  std::string command = "node '" + testing::source_dir() + "/test/fixtures/v8/make_fixtures.js' --verify '" +
                        file.string() + "'";
  int status = std::system(command.c_str());
  // The status is saved first, so the file is removed whether or not the verification succeeded.
  std::filesystem::remove(file);
  EXPECT_EQ(status, 0) << command;
}

// One row of the table below, with the inputs in the parameter order of sum_operands. Writing {}
// for min or max leaves that bound absent. expected does not own its characters, so they must
// outlive the row.
struct SumCase {
  SumOperand current;
  SumOperand operand;
  std::optional<SumOperand> min;
  std::optional<SumOperand> max;
  bool clamp;
  const char* expected;  // the rendered sum, or "{class}: {message}"
};

std::string run(const SumCase& c) {
  auto r = sum_operands(c.current, c.operand, c.min, c.max, c.clamp);
  if (r.ok()) return render(r.value());
  return std::string(r.error().class_name()) + ": " + r.error().message();
}

TEST(SumOperands, RulesInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Rows keep pointers from c_str(), so this string must stay alive and unchanged while the table
  // is in use.
  const std::string out_of_range =
      "TypeError: The result of a Sum operation would exceed its range limit";
  // Several rows could fail in more than one way and so pin the order of the checks: BigInt 1 plus
  // KvU64 1 with a Number min reports the operand mismatch, not the bound. Infinity is clamped to
  // a max of 10 like any large sum, while a NaN sum passes through both bounds.
  const SumCase cases[] = {
      // Kinds must match; the message names the current kind first.
      {u64(7), num(1), {}, {}, false, "TypeError: Cannot sum KvU64 with Number"},
      {num(1), big("1"), {}, {}, false, "TypeError: Cannot sum Number with BigInt"},
      {u64(7), big("3"), {}, {}, false, "TypeError: Cannot sum KvU64 with BigInt"},
      {big("1"), u64(1), num(0), {}, true, "TypeError: Cannot sum BigInt with KvU64"},
      // KvU64: no bounds, wrapping, clamp ignored.
      {u64(7), u64(3), {}, {}, false, "KvU64 10"},
      {u64(UINT64_MAX), u64(1), {}, {}, true, "KvU64 0"},
      {u64(1), u64(1), u64(0), {}, false,
       "TypeError: Cannot use min/max parameters with KvU64 operands"},
      {u64(1), u64(1), {}, u64(5), true,
       "TypeError: Cannot use min/max parameters with KvU64 operands"},
      // Number.
      {num(1.5), num(2), {}, {}, false, "Number 3.5"},
      {num(5), num(10), {}, num(12), false, out_of_range.c_str()},
      {num(5), num(10), {}, num(12), true, "Number 12"},
      {num(5), num(7), {}, num(12), false, "Number 12"},  // on the bound is inside
      {num(5), num(-10), num(0), {}, false, out_of_range.c_str()},
      {num(5), num(-5), num(0), {}, false, "Number 0"},
      {num(5), num(-10), num(0), num(100), true, "Number 0"},
      {num(1), num(1), num(10), num(5), true, "Number 5"},  // raised to min, then cut to max
      {num(1), num(1), num(10), num(5), false, out_of_range.c_str()},
      {num(nan), num(1), num(0), num(10), false, "Number nan"},
      {num(inf), num(1), {}, num(10), true, "Number 10"},
      {num(inf), num(-inf), {}, {}, false, "Number nan"},
      // BigInt, exact.
      {big("10"), big("-20"), {}, {}, false, "BigInt -10"},
      {big("5"), big("-10"), big("0"), {}, true, "BigInt 0"},
      {big("5"), big("-10"), big("0"), {}, false, out_of_range.c_str()},
      {big("5"), big("-5"), big("0"), big("0"), false, "BigInt 0"},  // on both bounds
      {big("18446744073709551615"), big("18446744073709551615"), {}, {}, false,
       "BigInt 36893488147419103230"},
      {big("1267650600228229401496703205376"), big("1"), {}, big("1267650600228229401496703205376"),
       false, out_of_range.c_str()},
      {big("1267650600228229401496703205376"), big("1"), {}, big("1267650600228229401496703205376"),
       true, "BigInt 1267650600228229401496703205376"},
      {big("1"), big("1"), big("10"), big("5"), true, "BigInt 5"},
      // Bounds of another kind than the operands.
      {num(1), num(1), big("0"), {}, true,
       "TypeError: Min/max parameters have different types than the operand"},
      {big("1"), big("1"), {}, num(0), false,
       "TypeError: Min/max parameters have different types than the operand"},
  };
  for (const auto& c : cases) {
    // run returns a std::string, so this compares characters, not pointers.
    EXPECT_EQ(run(c), c.expected) << render(c.current) << " + " << render(c.operand)
                                  << (c.clamp ? " clamped" : "");
  }
}

// The table sees TypeError as the class name of both failures, so the kinds that distinguish them
// are checked here.
TEST(SumOperands, ErrorKinds) {
  auto mismatch = sum_operands(u64(1), num(1), {}, {}, false);
  // ASSERT ends the test here if the sum succeeded, so error() is not called on a result that
  // holds a value.
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind(), StorageError::Kind::TypeMismatch);
  // The sum 2 is above max 0 and clamp is off, so it is refused; with clamp on it would become 0.
  auto range = sum_operands(num(1), num(1), {}, num(0), false);
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().kind(), StorageError::Kind::SumOutOfRange);
}

}  // namespace
}  // namespace kv
