/*
 * Checks the error type through its SqliteBackendError alias: what each factory stores, which
 * codes count as busy, and how result codes are described. The first test runs a table of errors
 * against expected kind, message, class name and causes. The other two call the code helpers
 * directly, mixing plain codes with extended ones to show that the low byte decides.
 */
#include "engine/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

// One row: an error already built by a factory, followed by what its accessors should return.
// Members are filled by position, so their order must match the rows below.
struct Case {
  SqliteBackendError error;
  SqliteBackendError::Kind kind;
  std::string message;
  std::string class_name;
  std::vector<std::string> causes;
};

// The encoding rows use 9 and -1 to show that the number is printed as signed decimal. The two
// generic rows cover an empty cause list and a given one.
TEST(SqliteBackendError, MessagesClassesAndCauses) {
  const std::vector<Case> cases = {
      {SqliteBackendError::sqlite(5, "database is locked"), SqliteBackendError::Kind::SqliteError,
       "database is locked", "TypeError", {"Error code 5: The database file is locked"}},
      {SqliteBackendError::sqlite(14, "unable to open database file: /x/y"),
       SqliteBackendError::Kind::SqliteError, "unable to open database file: /x/y", "TypeError",
       {"Error code 14: Unable to open the database file"}},
      // Extended codes are shown in full and described by their primary code.
      {SqliteBackendError::sqlite(2067, "UNIQUE constraint failed: kv.k"),
       SqliteBackendError::Kind::SqliteError, "UNIQUE constraint failed: kv.k", "TypeError",
       {"Error code 2067: A constraint was violated"}},
      {SqliteBackendError::sqlite_other("Query returned no rows"),
       SqliteBackendError::Kind::SqliteError, "Query returned no rows", "TypeError", {}},
      {SqliteBackendError::generic("Error", "batch transaction failed"),
       SqliteBackendError::Kind::GenericError, "batch transaction failed", "Error", {}},
      {SqliteBackendError::generic("RangeError", "bad", {"inner"}),
       SqliteBackendError::Kind::GenericError, "bad", "RangeError", {"inner"}},
      {SqliteBackendError::database_closed(), SqliteBackendError::Kind::DatabaseClosed,
       "Database is closed.", "TypeError", {}},
      {SqliteBackendError::write_disabled(), SqliteBackendError::Kind::WriteDisabled,
       "Can not write to a read-only database.", "TypeError", {}},
      {SqliteBackendError::unknown_value_encoding(9), SqliteBackendError::Kind::UnknownValueEncoding,
       "The value encoding 9 is unknown.", "TypeError", {}},
      {SqliteBackendError::unknown_value_encoding(-1),
       SqliteBackendError::Kind::UnknownValueEncoding, "The value encoding -1 is unknown.",
       "TypeError", {}},
      {SqliteBackendError::type_mismatch("Invalid sum operand"),
       SqliteBackendError::Kind::TypeMismatch, "Invalid sum operand", "TypeError", {}},
      {SqliteBackendError::sum_out_of_range(), SqliteBackendError::Kind::SumOutOfRange,
       "The result of a Sum operation would exceed its range limit", "TypeError", {}},
  };
  for (const Case& c : cases) {
    // Adds the row's message to failure output, since the expectations alone do not say which row
    // was running.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.class_name(), c.class_name);
    // Compares whole vectors, so an extra, missing or reordered cause fails too.
    EXPECT_EQ(c.error.causes(), c.causes);
  }
}

// 517 is 2 * 256 + 5 and 261 is 256 + 5, so both reduce to 5; 262 is 256 + 6 and reduces to 6. The
// last two errors have no code at all, which must read as not busy.
TEST(SqliteBackendError, BusyIsTheBusyPrimaryCodeOnly) {
  EXPECT_TRUE(SqliteBackendError::sqlite(5, "").is_busy());
  EXPECT_TRUE(SqliteBackendError::sqlite(517, "").is_busy());  // BUSY_SNAPSHOT
  EXPECT_FALSE(SqliteBackendError::sqlite(6, "").is_busy());   // LOCKED
  EXPECT_TRUE(SqliteBackendError::sqlite(261, "").is_busy());   // BUSY_RECOVERY
  EXPECT_FALSE(SqliteBackendError::sqlite(262, "").is_busy()); // LOCKED_SHAREDCACHE
  EXPECT_FALSE(SqliteBackendError::sqlite_other("x").is_busy());
  EXPECT_FALSE(SqliteBackendError::write_disabled().is_busy());
}

// Samples both ends of the contiguous range, 0 and 28, and the separate codes 100 and 101. The
// extended codes 266 (256 + 10) and 3338 (13 * 256 + 10) share the text of code 10.
TEST(SqliteBackendError, EveryResultCodeHasADescription) {
  for (int code : {0, 1, 7, 10, 11, 13, 19, 26, 28, 100, 101, 266, 3338}) {
    EXPECT_NE(sqlite_code_description(code), "Unknown error code") << code;
  }
  // 99 falls in the gap between the table's end at 28 and the separate code 100.
  EXPECT_EQ(sqlite_code_description(99), "Unknown error code");
  EXPECT_EQ(sqlite_code_cause(266), "Error code 266: A disk I/O error occurred");
}

}  // namespace
}  // namespace kv
