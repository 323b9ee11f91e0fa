#include "service/encoded_read.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "proto/convert.h"
#include "sqlite/storage_test_support.h"

namespace kv {
namespace {

using testing::exec;
using testing::open_backend;

std::string bytes_of(const pb::EncodedBytes& e) {
  return std::string(reinterpret_cast<const char*>(e.data.get()), e.size);
}

// What the read gives when its entries are built first and then encoded.
std::string entry_based(SqliteBackend& backend, const std::vector<ReadRange>& ranges) {
  auto read = backend.snapshot_read(ranges);
  EXPECT_TRUE(read.ok()) << read.error().message();
  return read.ok() ? bytes_of(pb::encode(snapshot_read_output(read.value().ranges))) : "";
}

class EncodedRead : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = open_backend(":memory:", true);
    ASSERT_TRUE(backend_);
  }
  std::unique_ptr<SqliteBackend> backend_;
};

TEST_F(EncodedRead, GivesTheBytesOfTheEntryBasedEncodingForEveryRead) {
  // Keys of every encoding, an empty value, and 64 KiB and 1 MiB values.
  exec(backend_->db(),
       "insert into kv (k, v, v_encoding, version) values "
       "(x'61', x'01', 3, 1), (x'6100', x'ff0f22', 1, 2), (x'62', x'0700000000000000', 2, 3),"
       "(x'63', x'', 3, 4), (x'64', randomblob(65536), 3, 5), (x'65', randomblob(65536), 1, 6),"
       "(x'66', randomblob(1048576), 3, 7), (x'67', x'ffffffffffffffff', 2, 8);"
       "update data_version set version = 9");
  const std::vector<std::vector<ReadRange>> reads = {
      {},
      {{"x", "z", 10, false}},                      // an empty range
      {{"b", "b", 10, false}, {"c", "a", 10, true}},  // start not below end
      {{"a", "\xff", 1000, false}},
      {{"a", "\xff", 1000, true}},
      {{"a", "\xff", 3, false}, {"a", "\xff", 2, true}, {"x", "z", 5, false}, {"c", "e", 1, false}},
      {{"a", "d", 10, false}, {"d", "g", 10, false}, {"g", "h", 10, false}},  // the big one in the middle
      {{"f", "g", 1, false}, {"a", "\xff", 1000, false}, {"d", "f", 1000, true}},
  };
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE("read " + std::to_string(i));
    auto encoded = snapshot_read_encoded(*backend_, reads[i]);
    ASSERT_TRUE(encoded.ok()) << encoded.error().message();
    EXPECT_TRUE(bytes_of(encoded.value().bytes) == entry_based(*backend_, reads[i]));
    EXPECT_EQ(testing::version_of(encoded.value().versionstamp), 9u);
  }
}

// A row that cannot be read fails the whole read with the error the entry
// list would have given, also after entries were encoded before it.
TEST_F(EncodedRead, AStoredValueThatCannotBeReadFailsTheRead) {
  struct Case {
    const char* row;  // k, v, v_encoding
    const char* message;
  };
  const Case cases[] = {
      {"x'7a', x'010203', 2", "Invalid U64 value: expected 8 bytes, found 3"},
      {"x'7a', x'01', 7", "The value encoding 7 is unknown."},
  };
  exec(backend_->db(), "insert into kv (k, v, v_encoding, version) values (x'61', randomblob(300000), 3, 1)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    exec(backend_->db(), "delete from kv where k = x'7a'; insert into kv (k, v, v_encoding, version) values (" +
                             std::string(c.row) + ", 1)");
    const std::vector<ReadRange> ranges{{"a", "b", 10, false}, {"", "\xff", 10, false}};
    auto encoded = snapshot_read_encoded(*backend_, ranges);
    auto entries = backend_->snapshot_read(ranges);
    ASSERT_FALSE(encoded.ok());
    ASSERT_FALSE(entries.ok());
    EXPECT_EQ(encoded.error().message(), c.message);
    EXPECT_EQ(encoded.error().kind(), entries.error().kind());
    EXPECT_TRUE(sqlite3_get_autocommit(backend_->db()));  // rolled back
  }
  exec(backend_->db(), "delete from data_version");
  auto encoded = snapshot_read_encoded(*backend_, std::vector<ReadRange>{{"a", "b", 10, false}});
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.error().message(), "Query returned no rows");
}

}  // namespace
}  // namespace kv
