// Reads sent together through snapshot_read_encoded_many: each answered
// with the bytes it would have had alone, those queued together read from
// one snapshot, a failing read failing alone; and a primary that ends on a
// fatal error taking the readers with it.
#include "service/kv_database.h"
#include "sqlite/backend.h"
#include "sqlite/storage_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kv {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

KvDatabase open_db(const std::string& path, uint64_t workers) {
  auto db = KvDatabase::create(path, open_flags(false), ChangeNotifier::create(), {workers});
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
  return std::move(db).value();
}

WriteAnswer write(const KvDatabase& db, std::string_view key, std::string_view value) {
  AtomicWrite w;
  w.mutations.push_back(Mutation{key, MutationSet{KvValueView{KvValueView::Raw{value}}}, std::nullopt});
  std::promise<WriteAnswer> p;
  auto f = p.get_future();
  db.atomic_write(std::move(w), [&p](WriteAnswer a) { p.set_value(std::move(a)); });
  return f.get();
}

// An answer as comparable text: the result bytes and the versionstamp, or
// the error's message.
struct Seen {
  std::string bytes;
  std::string versionstamp;
  std::string error;
};

Seen seen(const EncodedReadAnswer& a) {
  if (!a.ok()) return {"", "", a.error().message()};
  const auto& r = a.value();
  return {std::string(reinterpret_cast<const char*>(r.bytes.data.get()), r.bytes.size),
          std::string(reinterpret_cast<const char*>(r.versionstamp.bytes.data()), r.versionstamp.bytes.size()),
          ""};
}

Seen read_alone(const KvDatabase& db, std::vector<ReadRange> ranges) {
  std::promise<Seen> p;
  auto f = p.get_future();
  db.snapshot_read_encoded(std::move(ranges), [&p](EncodedReadAnswer a) { p.set_value(seen(a)); });
  return f.get();
}

std::vector<Seen> read_many(const KvDatabase& db, const std::vector<std::vector<ReadRange>>& reads) {
  std::vector<std::promise<Seen>> answers(reads.size());
  std::vector<KvDatabase::EncodedRead> sent;
  for (size_t i = 0; i < reads.size(); ++i) {
    sent.push_back({[ranges = reads[i]]() -> std::optional<std::vector<ReadRange>> { return ranges; },
                    [&p = answers[i]](EncodedReadAnswer a) { p.set_value(seen(a)); }});
  }
  db.snapshot_read_encoded_many(std::move(sent));
  std::vector<Seen> out;
  for (auto& p : answers) out.push_back(p.get_future().get());
  return out;
}

const std::string kKeys[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
// The exclusive end of a point read of kKeys[i] (ranges only view their keys).
const std::vector<std::string> kEnds = [] {
  std::vector<std::string> ends;
  for (const std::string& k : kKeys) ends.push_back(k + '\0');
  return ends;
}();

// Read i: keys [i % 10, ...) with a limit of 1 + i % 3, one range, or (every
// third) ten point reads.
std::vector<std::vector<ReadRange>> mixed_reads(size_t n) {
  std::vector<std::vector<ReadRange>> reads;
  for (size_t i = 0; i < n; ++i) {
    std::vector<ReadRange> ranges;
    if (i % 3 == 2) {
      for (size_t k = 0; k < 10; ++k) ranges.push_back(ReadRange{kKeys[k], kEnds[k], 1, false});
    } else {
      ranges.push_back(ReadRange{kKeys[i % 10], "k", static_cast<uint32_t>(1 + i % 3), i % 2 == 1});
    }
    reads.push_back(std::move(ranges));
  }
  return reads;
}

TEST(ReadGroup, ReadsSentTogetherShareASnapshotAndEachHasTheAnswerItWouldHaveAlone) {
  TempDir dir;
  KvDatabase db = open_db(dir.file("group.db"), 3);
  for (const std::string& k : kKeys) ASSERT_TRUE(write(db, k, "value of " + k).ok());
  // Commits keep coming while the group is read: reads from separate
  // transactions would see different versions.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) (void)write(db, "w", std::to_string(i));
  });
  // 24 reads of 96 ranges in all: one group.
  const auto reads = mixed_reads(24);
  for (int round = 0; round < 20; ++round) {
    const auto together = read_many(db, reads);
    for (size_t i = 0; i < reads.size(); ++i) {
      ASSERT_EQ(together[i].error, "") << "read " << i;
      EXPECT_EQ(together[i].versionstamp, together[0].versionstamp) << "read " << i << ", round " << round;
    }
    stop = round == 19;
    if (round == 0) {
      for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(together[i].bytes, read_alone(db, reads[i]).bytes);
    }
  }
  writer.join();
  ASSERT_TRUE(db.close().ok());
}

// 320 ranges: more than one transaction may hold, so the reader splits
// them; every read still has its answer.
TEST(ReadGroup, AGroupBeyondTheRangeLimitIsSplitAndEveryReadAnswered) {
  TempDir dir;
  KvDatabase db = open_db(dir.file("split.db"), 2);
  for (const std::string& k : kKeys) ASSERT_TRUE(write(db, k, k).ok());
  std::vector<std::vector<ReadRange>> reads;
  for (size_t i = 0; i < 32; ++i) {
    std::vector<ReadRange> ranges;
    for (size_t k = 0; k < 10; ++k) ranges.push_back(ReadRange{kKeys[k], kEnds[k], 1, false});
    reads.push_back(std::move(ranges));
  }
  const Seen alone = read_alone(db, reads[0]);
  for (const Seen& s : read_many(db, reads)) {
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.bytes, alone.bytes);
  }
  ASSERT_TRUE(db.close().ok());
}

// A stored value the engine cannot decode fails the read that reaches it,
// and only that one.
TEST(ReadGroup, AReadThatFailsFailsAloneInItsGroup) {
  TempDir dir;
  const std::string path = dir.file("broken.db");
  KvDatabase db = open_db(path, 2);
  for (const std::string& k : kKeys) ASSERT_TRUE(write(db, k, k).ok());
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "update kv set v_encoding = 99 where k = x'65'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  const auto reads = mixed_reads(12);
  const auto together = read_many(db, reads);
  for (size_t i = 0; i < reads.size(); ++i) {
    const Seen alone = read_alone(db, reads[i]);
    EXPECT_EQ(together[i].error, alone.error) << "read " << i;
    EXPECT_EQ(together[i].bytes, alone.bytes) << "read " << i;
  }
  // Both kinds occur: reads that reach 'e' and reads that do not.
  EXPECT_NE(together[2].error, "");
  EXPECT_EQ(together[0].error, "");
  ASSERT_TRUE(db.close().ok());
}

// The primary's start-up clean-up fails (a schema it does not know): the
// readers end with it, and reads are then refused like writes.
TEST(ReadGroup, APrimaryEndingOnAFatalErrorEndsTheReaders) {
  TempDir dir;
  const std::string path = dir.file("future.db");
  testing::write_newer_schema_file(path);
  ::testing::internal::CaptureStderr();
  KvDatabase db = open_db(path, 3);
  auto w = write(db, "k", "v");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "Database is closed.");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(read_alone(db, {ReadRange{"", "\xff", 10, false}}).error, "Database is closed.");
  }
  for (const Seen& s : read_many(db, mixed_reads(3))) EXPECT_EQ(s.error, "Database is closed.");
  EXPECT_TRUE(db.close().ok());
}

}  // namespace
}  // namespace kv
