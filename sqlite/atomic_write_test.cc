/*
 * Runs batches of atomic writes through a SQLite-backed store and compares three things: the entry
 * returned for each write, the rows left in the tables, and the signals sent through the change
 * notifier. The fixture gives each test a new database file and a notifier shared with the
 * backend, so a test can subscribe first, write, then query with plain SQL. An entry has three
 * outcomes, and the tests keep them apart: an error, a success without a value when a check did
 * not hold, and a success with a versionstamp. Some tests open a second connection to the same
 * file to see what is really committed or to hold the write lock.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sqlite/backend.h"
#include "sqlite/storage_test_support.h"
#include "engine/v8_test_support.h"

namespace kv {
namespace {

using testing::commit;
using testing::delete_m;
using testing::dump;
using testing::exec;
using testing::from_hex;
using testing::hex;
using testing::max_m;
using testing::min_m;
using testing::node_fixture;
using testing::open_backend;
using testing::raw;
using testing::RawDb;
using testing::set_m;
using testing::sum_m;
using testing::TempDir;
using testing::u64;
using testing::v8;
using testing::version_of;

// Builds the stored form of a double: the three bytes ff 0f 4e, then the eight bytes of the double
// in the machine's own order. The expected values assume a little-endian machine, where 1.5 ends
// in f8 3f, as in the literal of SumMinMaxRules.
std::string number_v8(double d) {
  std::string out = from_hex("ff0f4e");
  char b[8];
  std::memcpy(b, &d, 8);
  return out.append(b, 8);
}

class AtomicWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The notifier is created before the backend and handed to it, so a subscription made by a
    // test hears the backend's own commits.
    notifier_ = ChangeNotifier::create();
    backend_ = open_backend(dir_.file("write.db"), false, true, notifier_);
    // A fatal failure here makes gtest skip the test body, so no test runs with a null backend.
    ASSERT_TRUE(backend_);
  }
  std::vector<WriteEntry> batch(const std::vector<AtomicWrite>& writes) {
    return backend_->atomic_write_batched(writes);
  }
  // Reads through the backend's own connection, so it would also show the uncommitted rows of a
  // transaction left open. Tests that must see only committed data open a RawDb instead.
  std::string q(const std::string& sql) { return dump(backend_->db(), sql); }
  uint64_t data_version() { return std::stoull(q("select version from data_version")); }

  // Members are destroyed in reverse order, so the backend closes its connection before the
  // directory object goes. Keep dir_ declared first.
  TempDir dir_;
  std::shared_ptr<ChangeNotifier> notifier_;
  std::unique_ptr<SqliteBackend> backend_;
};

TEST_F(AtomicWriteTest, CheckForAbsentKeyHoldsOnceThenFailsWithoutAVersionRise) {
  AtomicWrite w;
  w.checks.push_back(Check{"k", std::nullopt});
  w.mutations.push_back(set_m("k", raw("v")));
  const Versionstamp v = commit(*backend_, w);
  EXPECT_EQ(data_version(), version_of(v));

  auto again = batch({w});
  // A check that does not hold is no error: the entry is ok but carries no versionstamp. Testing
  // ok() alone would take this write for a committed one.
  ASSERT_TRUE(again[0].ok());
  EXPECT_FALSE(again[0].value().has_value());
  EXPECT_EQ(data_version(), version_of(v));
  // One row still at the first version shows that the mutation was skipped along with the failed
  // check. x'6b' is "k", x'76' is "v", and raw bytes are stored with encoding 3.
  EXPECT_EQ(q("select k, v, v_encoding, version from kv"),
            "x'6b'|x'76'|3|" + std::to_string(version_of(v)));
}

TEST_F(AtomicWriteTest, CheckVersionstampsMustMatchExactly) {
  AtomicWrite set;
  set.mutations.push_back(set_m("k", raw("v")));
  const Versionstamp v = commit(*backend_, set);
  Versionstamp tail = v;
  // A version fills the first eight bytes and leaves the last two zero. Only the tail changes
  // here, so a comparison of the version number alone would wrongly accept this stamp.
  tail.bytes[9] = 1;
  struct Case {
    Check check;
    bool holds;
  };
  const Case cases[] = {
      {{"k", v}, true},
      {{"k", tail}, false},              // non-zero trailing bytes never match
      {{"k", std::nullopt}, false},      // the key exists
      {{"missing", v}, false},           // the key is absent
      {{"missing", std::nullopt}, true},
  };
  // The writes carry a check and no mutation. Those that hold commit and raise data_version, but
  // the row of "k" keeps version v, so the cases do not depend on their order.
  for (const Case& c : cases) {
    AtomicWrite w;
    w.checks.push_back(c.check);
    auto entries = batch({w});
    ASSERT_TRUE(entries[0].ok());
    EXPECT_EQ(entries[0].value().has_value(), c.holds) << hex(c.check.key);
  }
}

TEST_F(AtomicWriteTest, VersionsGrowByOneToNinePerCommittedWrite) {
  // An empty write still commits; two writes of a batch get two versions.
  std::set<uint64_t> increments;
  uint64_t last = data_version();
  for (int i = 0; i < 100; ++i) {
    auto entries = batch({AtomicWrite{}, AtomicWrite{}});
    // `last` moves on with each entry, also within a batch, so the second write is measured
    // against the first. From 100, the first must land in 101 to 109; if it gets 104, the second
    // must land in 105 to 113.
    for (const WriteEntry& e : entries) {
      ASSERT_TRUE(e.ok() && e.value().has_value());
      const uint64_t v = version_of(**e);
      EXPECT_EQ(e.value()->bytes[8] | e.value()->bytes[9], 0);
      ASSERT_GE(v, last + 1);
      ASSERT_LE(v, last + 9);
      increments.insert(v - last);
      last = v;
    }
  }
  // If the increments are drawn evenly, the chance that 200 draws miss one of the nine values is
  // about 5 in 10 billion, so a failure points to the range and not to bad luck.
  EXPECT_EQ(increments.size(), 9u);  // all of 1..9 in 200 draws
  EXPECT_EQ(data_version(), last);
}

TEST_F(AtomicWriteTest, LaterWritesOfABatchSeeEarlierOnes) {
  AtomicWrite first;
  first.mutations.push_back(set_m("k", raw("v")));
  AtomicWrite second;
  // "k" is absent when the batch starts and present once the first write has run. The check must
  // therefore read the state inside the batch, not the state before it.
  second.checks.push_back(Check{"k", std::nullopt});
  second.mutations.push_back(set_m("other", raw("v")));
  auto entries = batch({first, second});
  ASSERT_TRUE(entries[0].ok() && entries[0].value().has_value());
  ASSERT_TRUE(entries[1].ok());
  EXPECT_FALSE(entries[1].value().has_value());
  EXPECT_EQ(q("select hex(k) from kv"), "6B");
}

// An expiration_ms of -1 means no expiry. The first write stores the given times; the second
// passes a time of 9 to sum, max and delete, and none of it is kept.
TEST_F(AtomicWriteTest, ExpiryIsStoredBySetAndClearedBySumMinMax) {
  AtomicWrite w;
  w.mutations.push_back(Mutation{"a", MutationSet{u64(1)}, UtcTimestamp{1700000000123}});
  w.mutations.push_back(Mutation{"b", MutationSet{u64(1)}, UtcTimestamp{1700000000123}});
  w.mutations.push_back(Mutation{"c", MutationSetSuffixVersionstampedKey{raw("x")}, UtcTimestamp{5}});
  w.mutations.push_back(Mutation{"d", MutationSet{raw("x")}, std::nullopt});
  commit(*backend_, w);
  // The key stored for "c" is longer than one byte because a versionstamp is appended, so only its
  // first byte is compared. The later query leaves that row out with length(k) = 1.
  EXPECT_EQ(q("select substr(hex(k), 1, 2), expiration_ms from kv order by k"),
            "61|1700000000123\n62|1700000000123\n63|5\n64|-1");
  AtomicWrite w2;
  w2.mutations.push_back(Mutation{"a", MutationSum{u64(1), {}, {}, false}, UtcTimestamp{9}});
  // The maximum of 1 and 1 leaves the value as it was, yet the row's expiry is still cleared, so
  // an unchanged value must not skip the store.
  w2.mutations.push_back(Mutation{"b", MutationMax{u64(1)}, UtcTimestamp{9}});
  w2.mutations.push_back(Mutation{"d", MutationDelete{}, UtcTimestamp{9}});
  commit(*backend_, w2);
  EXPECT_EQ(q("select hex(k), hex(v), expiration_ms from kv where length(k) = 1 order by k"),
            "61|0200000000000000|-1\n62|0100000000000000|-1");
}

// The stored key is the given prefix, a byte 02, the versionstamp as 20 lower-case hex digits and
// a closing 00: 1 + 1 + 20 + 1 = 23 bytes. The subscriber of the bare prefix is the one notified,
// although the row has the longer key.
TEST_F(AtomicWriteTest, SuffixVersionstampedKeyLayoutAndNotification) {
  KeySubscription sub = notifier_->subscribe("\x01");
  AtomicWrite w;
  w.mutations.push_back(Mutation{"\x01", MutationSetSuffixVersionstampedKey{raw("v")}, std::nullopt});
  const Versionstamp v = commit(*backend_, w);
  // Sixteen digits for the version, four zeros for the two trailing bytes, and the terminating NUL
  // make 21.
  char hex20[21];
  std::snprintf(hex20, sizeof hex20, "%016llx0000", static_cast<unsigned long long>(version_of(v)));
  // The lengths are given explicitly because the key holds a zero byte, which would end a C string
  // early.
  const std::string expected_key = std::string("\x01\x02", 2) + hex20 + std::string(1, '\0');
  ASSERT_EQ(expected_key.size(), 23u);
  EXPECT_EQ(q("select lower(hex(k)), version from kv"),
            hex(expected_key) + "|" + std::to_string(version_of(v)));
  EXPECT_TRUE(sub.has_changed());
  EXPECT_EQ(sub.mark_seen(), v);
}

// One row of the operand table. A single `expected` string serves both outcomes, so a case that
// should fail but succeeds shows up as a plain mismatch.
struct OperandCase {
  const char* name;
  std::string stored;  // SQL "x'..', enc" of an existing row, or empty for none
  Mutation mutation;
  std::string expected;  // "hex(v)|v_encoding" or the error message
};

// Runs one mutation against a known row of "k" and returns either the error message or the stored
// value with its encoding. Emptying kv first makes the cases independent of each other. The row is
// inserted by SQL and not through the backend, so it can hold values and encodings that a normal
// write would not produce, such as a two-byte U64.
std::string run_case(SqliteBackend& b, const OperandCase& c) {
  exec(b.db(), "delete from kv");
  if (!c.stored.empty()) {
    exec(b.db(), "insert into kv (k, v, v_encoding, version) values (x'6b', " + c.stored + ", 1)");
  }
  AtomicWrite w;
  w.mutations.push_back(c.mutation);
  auto entries = b.atomic_write_batched(std::span(&w, 1));
  if (!entries[0].ok()) return entries[0].error().message();
  return dump(b.db(), "select lower(hex(v)), v_encoding from kv where k = x'6b'");
}

TEST_F(AtomicWriteTest, SumMinMaxRules) {
  // The explicit reference return type hands out the fixture itself; a deduced type would return a
  // copy that dies at the end of the expression.
  auto fx = [](const char* name) -> const std::string& { return node_fixture(name); };
  const std::string sv = std::string("x'") + "ff0f4e000000000000f83f" + "', 1";  // V8 1.5
  // Only the version byte differs from the good fixture, 0d instead of 0f, so a rejection can come
  // from nothing else.
  const std::string version13 = "\xff\x0d" + fx("int_1").substr(2);
  // sum_m takes the operand, the minimum, the maximum and the clamp flag. With 1.5 stored, adding
  // 1 gives 2.5; a maximum of 1.5 makes that an error, or 1.5 when clamping. A missing key takes
  // the operand as it is, so 2^31 is stored despite a maximum of 1. U64 sums ignore bounds and
  // wrap at 2^64: 7 plus the BigInt 2^64-1 gives 6, while the BigInt 2^64 does not fit and is
  // refused.
  const std::vector<OperandCase> cases = {
      // U64 paths.
      {"u64 wraps", "x'ffffffffffffffff', 2", sum_m("k", u64(1)), "0000000000000000|2"},
      {"u64 missing", "", sum_m("k", u64(5)), "0500000000000000|2"},
      {"u64 sum ignores bounds", "x'0100000000000000', 2",
       sum_m("k", u64(2), fx("int_1"), fx("int_1"), true), "0300000000000000|2"},
      {"u64 sum on v8", sv, sum_m("k", u64(1)),
       "Failed to perform 'sum' mutation on a non-U64 value in the database"},
      {"u64 sum on short u64", "x'010203', 2", sum_m("k", u64(1)),
       "Invalid U64 value: expected 8 bytes, found 3"},
      {"u64 sum on encoding 9", "x'01', 9", sum_m("k", u64(1)), "The value encoding 9 is unknown."},
      {"min", "x'0500000000000000', 2", min_m("k", u64(3)), "0300000000000000|2"},
      {"max", "x'0500000000000000', 2", max_m("k", u64(3)), "0500000000000000|2"},
      {"max unsigned", "x'0500000000000000', 2", max_m("k", u64(UINT64_MAX)),
       "ffffffffffffffff|2"},
      {"min missing", "", min_m("k", u64(3)), "0300000000000000|2"},
      {"min v8 operand on missing key", "", min_m("k", v8(fx("int_1"))),
       "Failed to perform 'min' mutation on a non-U64 operand"},
      {"max bytes operand", "x'0500000000000000', 2", max_m("k", raw("x")),
       "Failed to perform 'max' mutation on a non-U64 operand"},
      {"min on bytes", "x'01', 3", min_m("k", u64(3)),
       "Failed to perform 'min' mutation on a non-U64 value in the database"},
      {"max on encoding -1", "x'01', -1", max_m("k", u64(3)), "The value encoding -1 is unknown."},
      // V8 numbers.
      {"number", sv, sum_m("k", v8(fx("int_1"))), hex(number_v8(2.5)) + "|1"},
      {"number over max", sv, sum_m("k", v8(fx("int_1")), {}, fx("double_1_5")),
       "The result of a Sum operation would exceed its range limit"},
      {"number clamped to max", sv, sum_m("k", v8(fx("int_1")), {}, fx("double_1_5"), true),
       hex(number_v8(1.5)) + "|1"},
      {"missing key keeps the operand", "",
       sum_m("k", v8(fx("double_2_pow_31")), {}, fx("int_1"), true),
       hex(number_v8(2147483648.0)) + "|1"},
      // BigInts.
      {"bigint", "x'ff0f5a10ff00000000000000', 1", sum_m("k", v8(fx("bigint_neg_256"))),
       "ff0f5a0301|1"},
      {"bigint clamped to min", "x'ff0f5a100100000000000000', 1",
       sum_m("k", v8(fx("bigint_neg_256")), fx("bigint_0"), {}, true), "ff0f5a0200|1"},
      {"number with bigint", sv, sum_m("k", v8(fx("bigint_1"))), "Cannot sum Number with BigInt"},
      // BigInt operands on a stored KvU64.
      {"bigint on u64", "x'0700000000000000', 2", sum_m("k", v8(fx("bigint_1"))),
       "0800000000000000|2"},
      {"bigint 2^64-1 on u64 wraps", "x'0700000000000000', 2",
       sum_m("k", v8(fx("bigint_2_pow_64_minus_1"))), "0600000000000000|2"},
      {"bigint 2^64 on u64", "x'0700000000000000', 2", sum_m("k", v8(fx("bigint_2_pow_64"))),
       "Cannot sum KvU64 with BigInt"},
      {"negative bigint on u64", "x'0700000000000000', 2", sum_m("k", v8(fx("bigint_neg_1"))),
       "Cannot sum KvU64 with BigInt"},
      {"bigint with bound on u64", "x'0700000000000000', 2",
       sum_m("k", v8(fx("bigint_1")), fx("bigint_0")), "Cannot sum KvU64 with BigInt"},
      {"bigint with clamp on u64", "x'0700000000000000', 2",
       sum_m("k", v8(fx("bigint_1")), {}, {}, true), "Cannot sum KvU64 with BigInt"},
      {"number on u64", "x'0700000000000000', 2", sum_m("k", v8(fx("int_1"))),
       "Cannot sum KvU64 with Number"},
      // Bad operands and bounds.
      {"operand version 13", sv, sum_m("k", v8(version13)),
       "Some of the parameters are not valid V8 values"},
      {"string operand", sv, sum_m("k", v8(fx("string_one_byte"))),
       "Some of the parameters are not valid V8 values"},
      {"empty operand", sv, sum_m("k", v8("")), "Some of the parameters are not valid V8 values"},
      {"bytes operand", sv, sum_m("k", raw(fx("int_1"))),
       "Some of the parameters are not valid V8 values"},
      {"malformed bound", sv, sum_m("k", v8(fx("int_1")), "\xff\x0f\x4e\x00"),
       "Some of the parameters are not valid V8 values"},
      {"bound of another kind", sv, sum_m("k", v8(fx("int_1")), {}, fx("bigint_0")),
       "Min/max parameters have different types than the operand"},
      // Bad stored values.
      {"stored string", "x'ff0f2203616263', 1", sum_m("k", v8(fx("int_1"))),
       "unsupported value type"},
      {"stored bytes", "x'01', 3", sum_m("k", v8(fx("int_1"))), "unsupported value type"},
      {"stored empty v8", "x'', 1", sum_m("k", v8(fx("int_1"))), "operand cannot be empty"},
      {"stored malformed v8", "x'ff0f4e0000', 1", sum_m("k", v8(fx("int_1"))), "invalid v8 value"},
      {"stored encoding 9", "x'01', 9", sum_m("k", v8(fx("int_1"))), "Invalid sum operand"},
      {"stored short u64", "x'0102', 2", sum_m("k", v8(fx("bigint_1"))),
       "Invalid U64 value: expected 8 bytes, found 2"},
  };
  for (const OperandCase& c : cases) {
    EXPECT_EQ(run_case(*backend_, c), c.expected) << c.name;
  }
}

// Fails the second id drawn: the first enqueue of a batch succeeds, the
// second fails.
int g_id_draws = 0;
bool fail_second_draw(std::span<uint8_t> out) {
  // The count lives outside the function and so survives between calls; a test using this source
  // must reset it first, or a repeated run in the same process would never fail a draw.
  if (++g_id_draws == 2) {
    errno = EIO;
    return false;
  }
  return fill_os_random(out);
}

// Two of four writes fail after part of their work is done, and each must be undone alone. The id
// draws go to p1, p2 and p3 in that order, so p2 gets the failing second draw and p3 a good third
// one.
TEST_F(AtomicWriteTest, AFailedWriteLeavesNothingWhileTheOthersCommit) {
  g_id_draws = 0;
  backend_->set_id_random_source(fail_second_draw);
  KeySubscription sub_b = notifier_->subscribe("b");
  KeySubscription sub_d = notifier_->subscribe("d");
  KeySubscription sub_e = notifier_->subscribe("e");
  int woken = 0;
  // Two waiters are registered so that the count can tell one wake-up for the batch from a wake-up
  // of everybody.
  notifier_->dequeue_signal().wait([&] { ++woken; });
  notifier_->dequeue_signal().wait([&] { ++woken; });

  const std::string one = node_fixture("int_1");
  std::vector<AtomicWrite> writes(4);
  writes[0].mutations.push_back(set_m("a", raw("1")));
  // Fails at its second enqueue, after a set, a sum and a first enqueue.
  writes[1].mutations.push_back(set_m("b", raw("2")));
  writes[1].mutations.push_back(sum_m("c", u64(3)));
  writes[1].enqueues.push_back(Enqueue{"p1", UtcTimestamp{1}, {}, std::nullopt});
  writes[1].enqueues.push_back(Enqueue{"p2", UtcTimestamp{1}, {}, std::nullopt});
  writes[2].mutations.push_back(set_m("e", raw("5")));
  writes[2].enqueues.push_back(Enqueue{"p3", UtcTimestamp{1}, {}, std::nullopt});
  // Last in the batch, so a version rise it kept would show in data_version.
  writes[3].mutations.push_back(set_m("d", raw("4")));
  // The min fails because its operand is not a U64, after the set of "d" has already run, so that
  // set has to be taken back too.
  writes[3].mutations.push_back(min_m("d", v8(one)));

  auto entries = batch(writes);
  ASSERT_EQ(entries.size(), 4u);
  ASSERT_TRUE(entries[0].ok() && entries[0].value().has_value());
  ASSERT_FALSE(entries[1].ok());
  EXPECT_EQ(entries[1].error().message(),
            "Failed to generate a queue message id: the operating system's random source failed");
  EXPECT_EQ(entries[1].error().class_name(), "Error");
  ASSERT_TRUE(entries[2].ok() && entries[2].value().has_value());
  ASSERT_FALSE(entries[3].ok());
  EXPECT_EQ(entries[3].error().message(), "Failed to perform 'min' mutation on a non-U64 operand");

  // The newest version is that of the third write: the failed fourth one has left no trace in
  // data_version.
  EXPECT_EQ(data_version(), version_of(*entries[2].value()));
  EXPECT_EQ(q("select hex(k) from kv order by k"), "61\n65");
  // p1 was enqueued before its write failed, so its absence shows that the undo covers the queue
  // table as well as kv.
  EXPECT_EQ(q("select data from queue"), "x'7033'");  // "p3"
  EXPECT_FALSE(sub_b.has_changed());
  EXPECT_FALSE(sub_d.has_changed());
  EXPECT_EQ(sub_e.mark_seen(), *entries[2].value());
  EXPECT_EQ(woken, 1);
}

// Within a group each committed write gets its own increment of 1 to 9 over
// the write committed before it, in arrival order; a write that fails gives
// its increment back, and data_version ends at the last committed write.
// Repeated, so that a kept increment (a gap of 2 to 18) cannot hide.
TEST_F(AtomicWriteTest, VersionsAcrossAGroupWithFailedWritesInTheMiddle) {
  const std::string one = node_fixture("int_1");
  const auto setting = [](std::string_view key) {
    AtomicWrite w;
    w.mutations.push_back(set_m(key, raw("v")));
    return w;
  };
  const auto failing = [&](std::string_view key) {  // a set, then a min that fails
    AtomicWrite w = setting(key);
    w.mutations.push_back(min_m(key, v8(one)));
    return w;
  };
  AtomicWrite check_fails;
  // Each group sets "a" in its first write, so this check fails in every round, the first
  // included. Its key "never" would raise the final row count from 3 to 4 if the mutation ran.
  check_fails.checks.push_back(Check{"a", std::nullopt});
  check_fails.mutations.push_back(set_m("never", raw("v")));
  const std::vector<AtomicWrite> group = {setting("a"), failing("f1"), setting("b"), check_fails,
                                          failing("f2"), failing("f3"), setting("c"), failing("f4")};
  for (int round = 0; round < 40; ++round) {
    uint64_t last = data_version();
    std::string shape, stored;
    for (const WriteEntry& e : batch(group)) {
      // ok() has to be asked before value(), since an error entry has no value to look at.
      if (!e.ok()) {
        shape += 'E';
      } else if (!e.value()) {
        shape += '-';
      } else {
        const uint64_t v = version_of(**e);
        EXPECT_GE(v, last + 1);
        EXPECT_LE(v, last + 9);
        last = v;
        shape += 'V';
        stored += std::to_string(v) + " ";
      }
    }
    // One letter per write, in the order of the group: V for committed, E for an error, - for a
    // check that did not hold.
    ASSERT_EQ(shape, "VEV-EEVE");
    EXPECT_EQ(data_version(), last);
    std::string rows;
    for (const char* k : {"a", "b", "c"}) {
      // Keys are stored as blobs, and SQLite never treats a text value as equal to a blob, so
      // without the cast the query would find no row.
      rows += q(std::string("select version from kv where k = cast('") + k + "' as blob)") + " ";
    }
    // The keys are read in the order their writes sit in the group, and both strings end each
    // version with a space, so equality means that every row carries the version its own entry
    // reported.
    EXPECT_EQ(rows, stored);
    EXPECT_EQ(q("select count(*) from kv"), "3");
  }
  // A group of failed writes alone stores no new version.
  const uint64_t before = data_version();
  // The two writes fail in different ways, one with an error and one with an empty success; the
  // condition rules out a commit for both.
  for (const WriteEntry& e : batch({failing("f1"), check_fails})) EXPECT_FALSE(e.ok() && e.value());
  EXPECT_EQ(data_version(), before);
}

TEST_F(AtomicWriteTest, NotificationsFollowTheCommit) {
  // A second connection sees committed data only. If the callback ran before the COMMIT, its query
  // would not find the new row.
  RawDb other(dir_.file("write.db"));
  KeySubscription sub = notifier_->subscribe("k");
  std::string seen_by_other;
  sub.on_change([&] { seen_by_other = dump(other.db, "select v from kv where k = x'6b'"); });
  AtomicWrite w;
  w.mutations.push_back(set_m("k", raw("v")));
  // Deleting a key that does not exist and that nobody watches must neither fail the write nor add
  // an entry to the notifier, which the count of 1 at the end confirms.
  w.mutations.push_back(delete_m("unwatched"));
  const Versionstamp v = commit(*backend_, w);
  EXPECT_EQ(seen_by_other, "x'76'");  // the commit was visible when the callback ran
  EXPECT_EQ(sub.mark_seen(), v);
  EXPECT_EQ(notifier_->subscribed_key_count(), 1u);
}

// A deferred foreign key fails the COMMIT itself: the whole batch fails.
TEST_F(AtomicWriteTest, FailedCommitFailsTheBatchAndNotifiesNobody) {
  exec(backend_->db(),
       "pragma foreign_keys = on; create table parent(id integer primary key);"
       "create table child(pid integer references parent(id) deferrable initially deferred);"
       "create trigger kv_bad after insert on kv when new.k = x'626164' "
       "begin insert into child values (99); end;");
  KeySubscription sub = notifier_->subscribe("ok");
  std::vector<AtomicWrite> writes(3);
  writes[0].mutations.push_back(set_m("ok", raw("1")));
  writes[1].mutations.push_back(set_m("bad", raw("2")));
  writes[1].enqueues.push_back(Enqueue{"p", UtcTimestamp{1}, {}, std::nullopt});
  writes[2].mutations.push_back(set_m("ok2", raw("3")));
  int woken = 0;
  notifier_->dequeue_signal().wait([&] { ++woken; });
  auto entries = batch(writes);
  ASSERT_EQ(entries.size(), 3u);
  // Only the first entry carries SQLite's own error; the others get a general message, although
  // the write that caused the failure is the second. The code is the extended one: 787 is 19 for a
  // constraint plus 3 times 256 for a foreign key.
  ASSERT_FALSE(entries[0].ok());
  EXPECT_EQ(entries[0].error().message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(entries[0].error().causes().at(0), "Error code 787: A constraint was violated");
  for (int i : {1, 2}) {
    ASSERT_FALSE(entries[i].ok());
    EXPECT_EQ(entries[i].error().kind(), StorageError::Kind::GenericError);
    EXPECT_EQ(entries[i].error().class_name(), "Error");
    EXPECT_EQ(entries[i].error().message(), "batch transaction failed");
  }
  // No rows in kv, no message in the queue and a version of 0 as in a new database, joined into
  // one string.
  EXPECT_EQ(q("select count(*) from kv") + q("select count(*) from queue") +
                q("select version from data_version"),
            "000");
  EXPECT_FALSE(sub.has_changed());
  EXPECT_EQ(woken, 0);
  // A COMMIT refused for a deferred constraint leaves the transaction open, so an explicit
  // rollback has to follow. Without it this connection would still see the batch's rows and could
  // not begin the next transaction.
  EXPECT_TRUE(sqlite3_get_autocommit(backend_->db()));  // rolled back
}

// A statement that cannot get the write lock fails its write; the batch is
// not retried.
// Another connection holds the write lock: the batch waits for it and then
// runs, its checks reading the data as that connection committed it (the
// checked write fails its check, the other commits); no busy error.
TEST_F(AtomicWriteTest, WriteWaitsForAnotherConnectionsLockAndChecksWhatItCommitted) {
  RawDb holder(dir_.file("write.db"));
  // "begin immediate" takes the write lock at once. The new row stays invisible to the backend
  // until the commit below.
  exec(holder.db, "begin immediate; insert into kv (k, v, v_encoding, version) values (x'6b', x'', 3, 1)");
  std::vector<AtomicWrite> writes(2);
  writes[0].checks.push_back(Check{"k", std::nullopt});  // k must be absent
  writes[0].mutations.push_back(set_m("k", raw("mine")));
  writes[1].mutations.push_back(set_m("m", raw("v")));
  std::atomic<bool> done{false};
  // A plain vector is enough here: the thread fills it, and this one reads it only after join().
  // The flag is atomic because it is read while the thread still runs.
  std::vector<WriteEntry> entries;
  std::thread writer([&] {
    entries = batch(writes);
    done = true;
  });
  // Gives a write that does not wait the time to finish and be noticed. The pause has to stay well
  // below the busy timeout, or the batch would give up before the lock is released.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // This must not become an ASSERT: a return from here would destroy a thread that is still
  // joinable, which ends the whole process.
  EXPECT_FALSE(done.load()) << "the write must wait for the lock";
  exec(holder.db, "commit");
  writer.join();
  ASSERT_TRUE(entries[0].ok()) << entries[0].error().message();
  EXPECT_FALSE(entries[0].value().has_value());
  ASSERT_TRUE(entries[1].ok()) << entries[1].error().message();
  EXPECT_TRUE(entries[1].value().has_value());
  // The empty value of "k" is the one the other connection stored, so the checked write did not
  // overwrite it with "mine".
  EXPECT_EQ(q("select hex(k), hex(v) from kv order by k"), "6B|\n6D|76");
}

TEST_F(AtomicWriteTest, EnqueuesStoreTheirJsonAndWakeTheQueueOnce) {
  int woken = 0;
  notifier_->dequeue_signal().wait([&] { ++woken; });
  notifier_->dequeue_signal().wait([&] { ++woken; });
  std::vector<AtomicWrite> writes(2);
  // An absent backoff schedule stores the default list, while the empty one further down stores
  // [], so the two must not be treated alike.
  writes[0].enqueues.push_back(Enqueue{"p1", UtcTimestamp{1700000000123}, {"a"}, std::nullopt});
  writes[1].enqueues.push_back(Enqueue{
      "p2", UtcTimestamp{0}, {std::string_view("\x01\x02"), "\xff", ""},
      std::vector<uint32_t>{0, 3600000}});
  writes[1].enqueues.push_back(Enqueue{"", UtcTimestamp{5}, {}, std::vector<uint32_t>{}});
  auto entries = batch(writes);
  ASSERT_TRUE(entries[0].ok() && entries[1].ok());
  EXPECT_EQ(woken, 1);
  // Sorted by falling time, the rows come out as first, third and second message. Each key becomes
  // a list of byte values, and ff must read 255, which a signed char would turn into -1. The
  // typeof columns tell JSON stored as text from the same bytes stored as a blob.
  EXPECT_EQ(q("select ts, data, backoff_schedule, keys_if_undelivered, typeof(id), "
              "typeof(backoff_schedule), typeof(keys_if_undelivered) from queue order by ts desc"),
            "1700000000123|x'7031'|[100,1000,5000,30000,60000]|[[97]]|text|text|text\n"
            "5|x''|[]|[]|text|text|text\n"
            "0|x'7032'|[0,3600000]|[[1,2],[255],[]]|text|text|text");
  const std::string ids = q("select id from queue");
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> distinct;
  size_t start = 0;
  // Splits the dump at its newlines; the last id has none after it. With three ids of 36
  // characters the text is 110 long: the last one starts at 74, its end is set to 110, and the
  // next start of 111 is past the text, which ends the loop.
  for (size_t end; (end = ids.find('\n', start)) != std::string::npos || start < ids.size();
       start = end + 1) {
    if (end == std::string::npos) end = ids.size();
    const std::string id = ids.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(id, uuid)) << id;
    distinct.insert(id);
  }
  EXPECT_EQ(distinct.size(), 3u);
}

// The version and variant bits must be forced whatever the random bytes are. All ones show that
// bits get cleared (ff becomes 4f and bf), all zeros that bits get set (00 becomes 40 and 80).
TEST(Uuid, VersionAndVariantBits) {
  std::array<uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(format_uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(format_uuid_v4({}), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace kv
