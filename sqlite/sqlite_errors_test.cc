/*
 * Checks how result codes become errors: the text and number an error carries, the fault derived
 * from its code, and the description table with its fallback. No database is opened; the codes are
 * passed in as plain numbers.
 */
#include "sqlite/sqlite_errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

TEST(SqliteErrors, MessageAndCodeCause) {
  struct Case {
    int code;
    std::string message;
    std::vector<std::string> causes;
  };
  // 2067 is 8 * 256 + 19: the cause keeps the full number but takes the wording of 19.
  const std::vector<Case> cases = {
      {5, "database is locked", {"Error code 5: The database file is locked"}},
      {14, "unable to open database file: /x/y", {"Error code 14: Unable to open the database file"}},
      // Extended codes are shown in full and described by their primary code.
      {2067, "UNIQUE constraint failed: kv.k", {"Error code 2067: A constraint was violated"}},
  };
  for (const Case& c : cases) {
    const StorageError e = sqlite_error(c.code, c.message);
    EXPECT_EQ(e.kind(), StorageError::Kind::EngineError);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.class_name(), "TypeError");
    EXPECT_EQ(e.causes(), c.causes);
    EXPECT_EQ(e.engine_code(), c.code);
  }
}

// Extended codes must give the same fault as their low byte: 1032 is 4 * 256 + 8, hence read-only,
// while 262 is 256 + 6 and so not busy.
TEST(SqliteErrors, FaultsByPrimaryCode) {
  EXPECT_TRUE(sqlite_error(5, "").is_busy());
  EXPECT_TRUE(sqlite_error(517, "").is_busy());  // BUSY_SNAPSHOT
  EXPECT_TRUE(sqlite_error(261, "").is_busy());  // BUSY_RECOVERY
  EXPECT_FALSE(sqlite_error(6, "").is_busy());   // LOCKED
  EXPECT_FALSE(sqlite_error(262, "").is_busy()); // LOCKED_SHAREDCACHE
  EXPECT_TRUE(sqlite_error(8, "").is_read_only());
  EXPECT_TRUE(sqlite_error(1032, "").is_read_only());  // READONLY_DBMOVED
  EXPECT_TRUE(sqlite_error(3, "").is_permission_denied());
  EXPECT_TRUE(sqlite_error(23, "").is_permission_denied());
  EXPECT_FALSE(sqlite_error(10, "").is_read_only());
}

TEST(SqliteErrors, EveryResultCodeHasADescription) {
  // 266 and 3338 both reduce to 10; 28 is the last entry of the table, 100 and 101 are matched
  // outside it.
  for (int code : {0, 1, 7, 10, 11, 13, 19, 26, 28, 100, 101, 266, 3338}) {
    EXPECT_NE(sqlite_code_description(code), "Unknown error code") << code;
  }
  // 99 falls in the gap between the table's end and 100.
  EXPECT_EQ(sqlite_code_description(99), "Unknown error code");
  EXPECT_EQ(sqlite_code_cause(266), "Error code 266: A disk I/O error occurred");
}

}  // namespace
}  // namespace kv
