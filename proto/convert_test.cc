/*
 * Pins down what request conversion accepts, which reason it gives and what the converted request
 * holds. Tables of small builders put each limit at its edge and one past it, and pair two faults
 * in one request to fix the order of the checks. Messages hold only views, so long strings live in
 * the fixture's store until the test ends. Enqueue deadlines are measured against a fake clock
 * kept in globals, which is reset before each fixture test.
 */
#include "proto/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <functional>
#include <string>

namespace kv {
namespace {

constexpr int64_t kNow = 1700000000000;
// 30 * 24 * 3600 * 1000 ms. The limits in convert.cc are private to it, so this file repeats them
// as numbers and must be changed along with them.
constexpr int64_t kThirtyDays = 2592000000;

// The clock seam: a fixed instant, and a count of how often it was read.
int64_t g_now = kNow;
int g_reads = 0;
// Clock is a plain function pointer and cannot carry state, so the instant and the read count have
// to be globals.
UtcTimestamp fake_clock() {
  ++g_reads;
  return UtcTimestamp{g_now};
}

class ConvertTest : public ::testing::Test {
 protected:
  // The globals outlive a test, and one test below moves `g_now`, so without this reset the
  // outcome would depend on the order of the tests.
  void SetUp() override {
    g_now = kNow;
    g_reads = 0;
  }
  // Bytes that outlive every message view built from them.
  std::string_view bytes(size_t n, char c = 'x') {
    return store_.emplace_back(n, c);
  }
  // A deque does not move its elements when it grows at the end. In a vector, growth would move
  // the strings, and short ones keep their bytes inside the object, so earlier views would dangle.
  std::deque<std::string> store_;
};

// Turns a result into one word, "ok" or the name of the reason, so a table can hold the expected
// outcome as plain text.
std::string result_text(const Result<AtomicWrite, ConvertError>& r) {
  return r ? "ok" : std::string(convert_error_text(r.error()));
}
std::string result_text(const Result<std::vector<ReadRange>, ConvertError>& r) {
  return r ? "ok" : std::string(convert_error_text(r.error()));
}

pb::ReadRange range(int32_t limit, std::string_view start = "a", std::string_view end = "b") {
  return pb::ReadRange{start, end, limit, false};
}

pb::Mutation set(std::string_view key, std::string_view data = "v", int32_t encoding = pb::VeBytes) {
  pb::Mutation m;
  m.key = key;
  m.value = pb::KvValue{data, encoding};
  m.mutation_type = pb::MSet;
  return m;
}

// The default deadline equals the fake clock's instant, a delay of zero, so a test that is about
// another field never trips the deadline check.
pb::Enqueue enqueue(int64_t deadline_ms = kNow) {
  pb::Enqueue e;
  e.payload = "p";
  e.deadline_ms = deadline_ms;
  return e;
}

TEST_F(ConvertTest, SnapshotReadLimits) {
  struct Case {
    const char* name;
    // Builders are std::function and not plain function pointers because many capture `this` to
    // reach bytes().
    std::function<pb::SnapshotRead()> make;
    const char* expected;
  };
  const Case cases[] = {
      {"empty", [] { return pb::SnapshotRead{}; }, "ok"},
      {"10 ranges adding to 1000",
       [] {
         pb::SnapshotRead m;
         // Ten ranges of 100 sit on both edges at once: the most ranges allowed and the largest
         // sum of limits, 1000.
         for (int i = 0; i < 10; ++i) m.ranges.push_back(range(100));
         return m;
       },
       "ok"},
      {"limits adding to 1001",
       [] { return pb::SnapshotRead{{range(1000), range(1)}}; }, "ReadRangeTooLarge"},
      {"11 ranges of limit 1",
       [] { return pb::SnapshotRead{std::vector<pb::ReadRange>(11, range(1))}; },
       "TooManyReadRanges"},
      {"limit 0", [] { return pb::SnapshotRead{{range(0)}}; }, "InvalidReadRangeLimit"},
      {"limit -5", [] { return pb::SnapshotRead{{range(-5)}}; }, "InvalidReadRangeLimit"},
      {"limit INT32_MAX twice (no overflow)",
       [] { return pb::SnapshotRead{{range(INT32_MAX), range(INT32_MAX)}}; },
       "ReadRangeTooLarge"},
      {"start 2049 bytes", [this] { return pb::SnapshotRead{{range(1, bytes(2049))}}; }, "ok"},
      {"start 2050 bytes", [this] { return pb::SnapshotRead{{range(1, bytes(2050))}}; },
       "KeyTooLong"},
      {"end 2050 bytes", [this] { return pb::SnapshotRead{{range(1, "a", bytes(2050))}}; },
       "KeyTooLong"},
      {"limit tested before key length",
       [this] { return pb::SnapshotRead{{range(0, bytes(2050))}}; }, "InvalidReadRangeLimit"},
      {"per-range checks before the total",
       [this] { return pb::SnapshotRead{{range(1000), range(1, bytes(2050))}}; }, "KeyTooLong"},
  };
  for (const Case& c : cases) {
    // The message is kept in a local because the converted ranges view the same bytes as it does.
    pb::SnapshotRead m = c.make();
    EXPECT_EQ(result_text(convert_snapshot_read(m)), c.expected) << c.name;
  }
}

TEST_F(ConvertTest, SnapshotReadContent) {
  // Covers the open ends of the input: an empty start, an empty end and a byte above the ASCII
  // range, all of which must come through unchanged.
  pb::SnapshotRead m{{pb::ReadRange{"s", "", 3, true}, pb::ReadRange{"", "\xff", 7, false}}};
  auto r = convert_snapshot_read(m);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].start.data(), m.ranges[0].start.data());  // a view, not a copy
  EXPECT_EQ((*r)[0].limit, 3u);
  EXPECT_TRUE((*r)[0].reverse);
  EXPECT_EQ((*r)[1].end, "\xff");
  EXPECT_EQ((*r)[1].limit, 7u);
  EXPECT_FALSE((*r)[1].reverse);
}

TEST_F(ConvertTest, AtomicWriteLimitsAndOrder) {
  struct Case {
    const char* name;
    std::function<void(pb::AtomicWrite&)> make;
    const char* expected;
  };
  const Case cases[] = {
      {"empty", [](pb::AtomicWrite&) {}, "ok"},
      {"11 checks and 2000 mutations",
       [](pb::AtomicWrite& m) {
         // Both counts are over their limits, so the answer shows that checks are counted before
         // mutations.
         m.checks.resize(11);
         m.mutations.resize(2000);
       },
       "TooManyChecks"},
      {"10 checks", [](pb::AtomicWrite& m) { m.checks.resize(10); }, "ok"},
      {"999 mutations and 2 enqueues",
       [](pb::AtomicWrite& m) {
         m.mutations.assign(999, set("k"));
         m.enqueues.assign(2, enqueue());
       },
       "TooManyMutations"},
      {"998 mutations and 2 enqueues",
       [](pb::AtomicWrite& m) {
         // 998 + 2 is exactly the shared limit of 1000, while the case above it reaches 1001.
         m.mutations.assign(998, set("k"));
         m.enqueues.assign(2, enqueue());
       },
       "ok"},
      {"check key 2049", [this](pb::AtomicWrite& m) { m.checks.push_back({bytes(2049), ""}); }, "ok"},
      {"check key 2050", [this](pb::AtomicWrite& m) { m.checks.push_back({bytes(2050), ""}); },
       "KeyTooLong"},
      {"versionstamp 9 bytes", [this](pb::AtomicWrite& m) { m.checks.push_back({"k", bytes(9)}); },
       "InvalidVersionstamp"},
      {"versionstamp 11 bytes",
       [this](pb::AtomicWrite& m) { m.checks.push_back({"k", bytes(11)}); }, "InvalidVersionstamp"},
      {"mutation key 2048", [this](pb::AtomicWrite& m) { m.mutations.push_back(set(bytes(2048))); },
       "ok"},
      {"mutation key 2049", [this](pb::AtomicWrite& m) { m.mutations.push_back(set(bytes(2049))); },
       "KeyTooLong"},
      {"value 65536", [this](pb::AtomicWrite& m) { m.mutations.push_back(set("k", bytes(65536))); },
       "ok"},
      {"value 65537", [this](pb::AtomicWrite& m) { m.mutations.push_back(set("k", bytes(65537))); },
       "ValueTooLong"},
      {"key length before value length",
       [this](pb::AtomicWrite& m) { m.mutations.push_back(set(bytes(2049), bytes(65537))); },
       "KeyTooLong"},
      {"delete with a too-long value",
       [this](pb::AtomicWrite& m) {
         m.mutations.push_back(set("k", bytes(65537), 0));
         // The value would be ignored by a delete, yet its length is tested before the type is
         // looked at. Encoding 0 plays no part, as the length fails first.
         m.mutations.back().mutation_type = pb::MDelete;
       },
       "ValueTooLong"},
      {"value length before mutation type",
       [this](pb::AtomicWrite& m) {
         m.mutations.push_back(set("k", bytes(65537)));
         m.mutations.back().mutation_type = 6;
       },
       "ValueTooLong"},
      {"set with encoding 0", [](pb::AtomicWrite& m) { m.mutations.push_back(set("k", "v", 0)); },
       "DecodeError"},
      {"set with encoding 4", [](pb::AtomicWrite& m) { m.mutations.push_back(set("k", "v", 4)); },
       "DecodeError"},
      {"le64 of 7 bytes",
       [this](pb::AtomicWrite& m) { m.mutations.push_back(set("k", bytes(7), pb::VeLe64)); },
       "DecodeError"},
      {"set without value",
       [](pb::AtomicWrite& m) {
         m.mutations.push_back(set("k"));
         // A set that lacks its value is reported as a bad kind and not as a decode error, which
         // is kept for values that are present but unreadable.
         m.mutations.back().value.reset();
       },
       "InvalidMutationKind"},
      {"delete without value",
       [](pb::AtomicWrite& m) {
         m.mutations.push_back(set("k"));
         m.mutations.back().value.reset();
         m.mutations.back().mutation_type = pb::MDelete;
       },
       "ok"},
      {"type before value presence",
       [](pb::AtomicWrite& m) {
         m.mutations.push_back(set("k", "v", 0));
         // Encoding 0 alone gives DecodeError, as a case above shows. With an unknown type as
         // well, the type wins because the switch runs before the value is decoded.
         m.mutations.back().mutation_type = 0;
       },
       "InvalidMutationKind"},
      {"encoding before expiry",
       [](pb::AtomicWrite& m) {
         m.mutations.push_back(set("k", "v", 0));
         m.mutations.back().expire_at_ms = -2;
       },
       "DecodeError"},
      {"expire -2",
       [](pb::AtomicWrite& m) {
         m.mutations.push_back(set("k"));
         // -2 is the nearest refused value, since -1 and 0 both stand for no expiry.
         m.mutations.back().expire_at_ms = -2;
       },
       "InvalidMutationExpireAt"},
      {"expire INT64_MIN on a delete",
       [](pb::AtomicWrite& m) {
         m.mutations.push_back(set("k"));
         m.mutations.back().mutation_type = pb::MDelete;
         // The expiry is validated for deletes as well, even though they need no value.
         m.mutations.back().expire_at_ms = INT64_MIN;
       },
       "InvalidMutationExpireAt"},
      {"expire INT64_MAX",
       [](pb::AtomicWrite& m) {
         m.mutations.push_back(set("k"));
         m.mutations.back().expire_at_ms = INT64_MAX;
       },
       "ok"},
      {"payload 65537",
       [this](pb::AtomicWrite& m) {
         m.enqueues.push_back(enqueue());
         m.enqueues.back().payload = bytes(65537);
       },
       "ValueTooLong"},
      {"payload before undelivered count",
       [this](pb::AtomicWrite& m) {
         m.enqueues.push_back(enqueue());
         m.enqueues.back().payload = bytes(65537);
         m.enqueues.back().keys_if_undelivered.assign(11, "k");
       },
       "ValueTooLong"},
      {"10 undelivered keys",
       [](pb::AtomicWrite& m) {
         m.enqueues.push_back(enqueue());
         m.enqueues.back().keys_if_undelivered.assign(10, "k");
       },
       "ok"},
      {"11 undelivered keys",
       [](pb::AtomicWrite& m) {
         m.enqueues.push_back(enqueue());
         m.enqueues.back().keys_if_undelivered.assign(11, "k");
       },
       "TooManyQueueUndeliveredKeys"},
      {"undelivered key 2049",
       [this](pb::AtomicWrite& m) {
         m.enqueues.push_back(enqueue());
         m.enqueues.back().keys_if_undelivered.push_back(bytes(2049));
       },
       "KeyTooLong"},
      {"undelivered key before backoff",
       [this](pb::AtomicWrite& m) {
         m.enqueues.push_back(enqueue());
         m.enqueues.back().keys_if_undelivered.push_back(bytes(2049));
         // Eleven intervals would be refused too, but the undelivered keys are walked before the
         // schedule is counted.
         m.enqueues.back().backoff_schedule.assign(11, 1);
       },
       "KeyTooLong"},
      {"11 backoff intervals",
       [](pb::AtomicWrite& m) {
         m.enqueues.push_back(enqueue());
         m.enqueues.back().backoff_schedule.assign(11, 1);
       },
       "TooManyQueueBackoffIntervals"},
      {"backoff count before interval size",
       [](pb::AtomicWrite& m) {
         m.enqueues.push_back(enqueue());
         m.enqueues.back().backoff_schedule.assign(11, 4294967295u);
       },
       "TooManyQueueBackoffIntervals"},
      {"backoff 3600000",
       [](pb::AtomicWrite& m) {
         m.enqueues.push_back(enqueue());
         m.enqueues.back().backoff_schedule = {3600000};
       },
       "ok"},
      {"backoff 3600001",
       [](pb::AtomicWrite& m) {
         m.enqueues.push_back(enqueue());
         // The first interval is fine and the second is one over, so this fails only if the whole
         // list is examined.
         m.enqueues.back().backoff_schedule = {1, 3600001};
       },
       "QueueBackoffIntervalTooLarge"},
      {"backoff sent as -1",
       [](pb::AtomicWrite& m) {
         m.enqueues.push_back(enqueue());
         // 4294967295 is what -1 becomes as an unsigned 32-bit number, and it is refused for its
         // size like any other large interval.
         m.enqueues.back().backoff_schedule = {4294967295u};
       },
       "QueueBackoffIntervalTooLarge"},
      {"backoff before deadline",
       [](pb::AtomicWrite& m) {
         m.enqueues.push_back(enqueue(-1));
         m.enqueues.back().backoff_schedule = {3600001};
       },
       "QueueBackoffIntervalTooLarge"},
      {"deadline 0", [](pb::AtomicWrite& m) { m.enqueues.push_back(enqueue(0)); }, "ok"},
      {"deadline -1", [](pb::AtomicWrite& m) { m.enqueues.push_back(enqueue(-1)); },
       "InvalidMutationEnqueueDeadline"},
      {"deadline now + 30 days",
       [](pb::AtomicWrite& m) { m.enqueues.push_back(enqueue(kNow + kThirtyDays)); }, "ok"},
      {"deadline now + 30 days + 1 ms",
       [](pb::AtomicWrite& m) { m.enqueues.push_back(enqueue(kNow + kThirtyDays + 1)); },
       "InvalidMutationEnqueueDeadline"},
      {"deadline INT64_MAX",
       [](pb::AtomicWrite& m) { m.enqueues.push_back(enqueue(INT64_MAX)); },
       "InvalidMutationEnqueueDeadline"},
      {"deadline INT64_MIN",
       [](pb::AtomicWrite& m) { m.enqueues.push_back(enqueue(INT64_MIN)); },
       "InvalidMutationEnqueueDeadline"},
      {"checks before mutations",
       [this](pb::AtomicWrite& m) {
         m.mutations.push_back(set("k", "v", 0));
         // The mutation is bad as well and was added first; the reason depends on the converter's
         // order, not on the order in which the message was filled.
         m.checks.push_back({"k", bytes(3)});
       },
       "InvalidVersionstamp"},
      {"mutations before enqueues",
       [](pb::AtomicWrite& m) {
         m.enqueues.push_back(enqueue(-1));
         m.mutations.push_back(set("k", "v", 0));
       },
       "DecodeError"},
  };
  for (const Case& c : cases) {
    pb::AtomicWrite m;
    c.make(m);
    // Passing the fake clock keeps the deadline cases exact to the millisecond, which the default
    // utc_now could not do.
    EXPECT_EQ(result_text(convert_atomic_write(m, fake_clock)), c.expected) << c.name;
  }
}

// A write of exactly `total` counted bytes, spread over every counted part:
// check keys, mutation keys and values, payloads, undelivered keys and 4
// bytes per backoff interval.
pb::AtomicWrite write_of_size(const std::function<std::string_view(size_t)>& bytes, size_t total) {
  pb::AtomicWrite m;
  m.checks.push_back({bytes(100), ""});
  pb::Enqueue e = enqueue();
  e.payload = bytes(1000);
  e.keys_if_undelivered = {bytes(10), bytes(20)};
  e.backoff_schedule = {1, 2, 3};  // 12 bytes
  m.enqueues.push_back(e);
  // The value has to be 8 bytes long, since a little-endian U64 of another length does not decode.
  pb::Mutation sum = set(bytes(5), bytes(8), pb::VeLe64);
  sum.mutation_type = pb::MSum;
  sum.sum_min = bytes(60000);  // sum bounds do not count
  m.mutations.push_back(sum);
  // The fixed parts add up to 1155 bytes, so `total` must be at least that, or this unsigned
  // subtraction wraps to a huge number. For 819200 it leaves 818045.
  size_t rest = total - (100 + 1000 + 10 + 20 + 12 + 5 + 8);
  while (rest > 0) {
    // One byte of `rest` is kept for the mutation's key. From 818045, twelve mutations of 1 +
    // 65536 bytes leave 31601, and a thirteenth takes 1 + 31600, so the loop ends at exactly zero.
    // A `rest` of 1 would give an empty value.
    size_t value = std::min<size_t>(rest - 1, 65536);
    m.mutations.push_back(set(bytes(1), bytes(value)));
    rest -= 1 + value;
  }
  return m;
}

TEST_F(ConvertTest, TotalSizeIsInclusiveAndCheckedLast) {
  auto make = [this](size_t n) { return bytes(n); };
  // 819200 is 800 * 1024, the largest total accepted; the next write is one byte larger and
  // otherwise built the same way.
  pb::AtomicWrite exact = write_of_size(make, 819200);
  EXPECT_EQ(result_text(convert_atomic_write(exact, fake_clock)), "ok");
  pb::AtomicWrite over = write_of_size(make, 819201);
  EXPECT_EQ(result_text(convert_atomic_write(over, fake_clock)), "AtomicWriteTooLarge");
  // A later per-item failure is reported instead of the size.
  over.enqueues.push_back(enqueue());
  // This key is one byte too long, and the enqueue loop meets it before the total is compared.
  over.enqueues.back().keys_if_undelivered.push_back(bytes(2049));
  EXPECT_EQ(result_text(convert_atomic_write(over, fake_clock)), "KeyTooLong");
}

TEST_F(ConvertTest, ClockIsReadOncePerEnqueue) {
  pb::AtomicWrite m;
  m.enqueues.assign(3, enqueue());
  ASSERT_TRUE(convert_atomic_write(m, fake_clock).ok());
  // One read for each of the three enqueues. The checks and mutations do not use the clock, so
  // only enqueues count.
  EXPECT_EQ(g_reads, 3);
  // A clock far before the epoch cannot make the difference overflow.
  g_now = INT64_MIN;
  m.enqueues.assign(1, enqueue(INT64_MAX));
  EXPECT_EQ(result_text(convert_atomic_write(m, fake_clock)), "InvalidMutationEnqueueDeadline");
  // 0 - INT64_MIN is 2^63, one more than an int64_t can hold, so even the smallest deadline
  // allowed overflows with this clock and must be refused, not wrapped to a negative delay.
  m.enqueues.assign(1, enqueue(0));
  EXPECT_EQ(result_text(convert_atomic_write(m, fake_clock)), "InvalidMutationEnqueueDeadline");
  // A deadline in the past is accepted.
  g_now = kNow;
  m.enqueues.assign(1, enqueue(1));
  EXPECT_EQ(result_text(convert_atomic_write(m, fake_clock)), "ok");
}

TEST_F(ConvertTest, AtomicWriteContent) {
  // The length is given because the literal starts with zero bytes, at which a plain C string
  // would end. The string is a named local since the check only views it.
  std::string vs("\x00\x00\x00\x00\x00\x00\x01\x02\x00\x00", 10);
  pb::AtomicWrite m;
  m.checks = {{"c1", vs}, {"c2", ""}};
  m.mutations.push_back(set("set", "\xff\x0f", pb::VeV8));
  // 5 ms after the epoch is long past for the clock, yet it is kept: expiry times are not compared
  // with now.
  m.mutations.back().expire_at_ms = 5;
  // Sum bounds on a mutation that is not a sum are neither refused nor carried over.
  m.mutations.back().sum_min = "ignored";
  // Encoding 0 would fail for a set; here it shows that a delete's value is never decoded.
  m.mutations.push_back(set("del", "ignored", 0));
  m.mutations.back().mutation_type = pb::MDelete;
  m.mutations.back().expire_at_ms = -1;
  // Again an explicit length, so that the zero bytes count and the value is the full 8 bytes.
  m.mutations.push_back(set("sum", std::string_view("\x01\0\0\0\0\0\0\0", 8), pb::VeLe64));
  m.mutations.back().mutation_type = pb::MSum;
  m.mutations.back().sum_min = "lo";
  m.mutations.back().sum_max = "hi";
  m.mutations.back().sum_clamp = true;
  for (int32_t type : {pb::MMax, pb::MMin, pb::MSetSuffixVersionstampedKey}) {
    m.mutations.push_back(set("k"));
    m.mutations.back().mutation_type = type;
  }
  m.enqueues.push_back(enqueue(kNow + 10));
  m.enqueues.back().keys_if_undelivered = {"u"};
  m.enqueues.back().backoff_schedule = {5, 7};
  m.enqueues.push_back(enqueue());

  auto r = convert_atomic_write(m, fake_clock);
  ASSERT_TRUE(r.ok()) << convert_error_text(r.error());
  EXPECT_EQ(r->checks[0].key.data(), m.checks[0].key.data());
  // The first eight bytes hold the version with the highest byte first: 0x01 0x02 at their end is
  // 1 * 256 + 2 = 258. The last two bytes are zero.
  EXPECT_EQ(r->checks[0].versionstamp, Versionstamp::from_version(258));
  EXPECT_FALSE(r->checks[1].versionstamp.has_value());

  const auto& set_kind = std::get<MutationSet>(r->mutations[0].kind);
  EXPECT_EQ(std::get<KvValueView::V8>(set_kind.value.v).data, "\xff\x0f");
  EXPECT_EQ(r->mutations[0].expire_at, UtcTimestamp{5});
  EXPECT_TRUE(std::holds_alternative<MutationDelete>(r->mutations[1].kind));
  EXPECT_FALSE(r->mutations[1].expire_at.has_value());
  const auto& sum = std::get<MutationSum>(r->mutations[2].kind);
  // Little-endian, so the leading 0x01 is the lowest byte and the value is 1.
  EXPECT_EQ(std::get<KvValueView::U64>(sum.value.v).value, 1u);
  EXPECT_EQ(sum.sum_min, "lo");
  EXPECT_EQ(sum.sum_max, "hi");
  EXPECT_TRUE(sum.sum_clamp);
  EXPECT_TRUE(std::holds_alternative<MutationMax>(r->mutations[3].kind));
  EXPECT_TRUE(std::holds_alternative<MutationMin>(r->mutations[4].kind));
  EXPECT_TRUE(std::holds_alternative<MutationSetSuffixVersionstampedKey>(r->mutations[5].kind));

  EXPECT_EQ(r->enqueues[0].deadline, UtcTimestamp{kNow + 10});
  EXPECT_EQ(r->enqueues[0].keys_if_undelivered, std::vector<std::string_view>{"u"});
  EXPECT_EQ(r->enqueues[0].backoff_schedule, (std::vector<uint32_t>{5, 7}));
  // The second enqueue was sent without intervals, which must read as no schedule and not as an
  // empty one.
  EXPECT_FALSE(r->enqueues[1].backoff_schedule.has_value());
}

TEST(ConvertErrorText, IsTheVariantName) {
  // Listed in the order of the enum, because the loop below turns each index into a ConvertError.
  // Inserting or moving an enumerator means changing this list, and adding one also means raising
  // the 17, or the new name goes untested.
  const char* names[] = {"KeyTooLong",
                         "ValueTooLong",
                         "ReadRangeTooLarge",
                         "AtomicWriteTooLarge",
                         "TooManyReadRanges",
                         "TooManyWatchedKeys",
                         "TooManyChecks",
                         "TooManyMutations",
                         "TooManyQueueUndeliveredKeys",
                         "TooManyQueueBackoffIntervals",
                         "QueueBackoffIntervalTooLarge",
                         "InvalidReadRangeLimit",
                         "DecodeError",
                         "InvalidVersionstamp",
                         "InvalidMutationKind",
                         "InvalidMutationExpireAt",
                         "InvalidMutationEnqueueDeadline"};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(convert_error_text(ConvertError(i)), names[i]) << i;
}

}  // namespace
}  // namespace kv
