/*
 * Checks the error type without any storage engine behind it. The first test runs a table of
 * factory results through the accessors and compares kind, message, class name and causes. The
 * second checks the predicates, which may answer from the kind, from the fault or from either. The
 * wordings are compared exactly, so changing one in the implementation means changing its row here
 * too.
 */
#include "engine/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

struct Case {
  StorageError error;
  StorageError::Kind kind;
  std::string message;
  std::string class_name;
  std::vector<std::string> causes;
};

TEST(StorageError, MessagesClassesAndCauses) {
  const std::vector<Case> cases = {
      {StorageError::engine("Query returned no rows"),
       StorageError::Kind::EngineError, "Query returned no rows", "TypeError", {}},
      {StorageError::engine("permission denied", {"inner"}, StorageError::Fault::PermissionDenied),
       StorageError::Kind::EngineError, "permission denied", "TypeError", {"inner"}},
      {StorageError::no_workers(), StorageError::Kind::GenericError, "num_workers must be at least 1", "Error", {}},
      {StorageError::generic("Error", "batch transaction failed"),
       StorageError::Kind::GenericError, "batch transaction failed", "Error", {}},
      {StorageError::generic("RangeError", "bad", {"inner"}),
       StorageError::Kind::GenericError, "bad", "RangeError", {"inner"}},
      {StorageError::database_closed(), StorageError::Kind::DatabaseClosed,
       "Database is closed.", "TypeError", {}},
      {StorageError::write_disabled(), StorageError::Kind::WriteDisabled,
       "Can not write to a read-only database.", "TypeError", {}},
      {StorageError::unknown_value_encoding(9), StorageError::Kind::UnknownValueEncoding,
       "The value encoding 9 is unknown.", "TypeError", {}},
      {StorageError::unknown_value_encoding(-1),
       StorageError::Kind::UnknownValueEncoding, "The value encoding -1 is unknown.",
       "TypeError", {}},
      {StorageError::type_mismatch("Invalid sum operand"),
       StorageError::Kind::TypeMismatch, "Invalid sum operand", "TypeError", {}},
      {StorageError::sum_out_of_range(), StorageError::Kind::SumOutOfRange,
       "The result of a Sum operation would exceed its range limit", "TypeError", {}},
  };
  for (const Case& c : cases) {
    // Adds the expected message to a failure report, which tells the rows apart since they share
    // the same assertions.
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.class_name(), c.class_name);
    EXPECT_EQ(c.error.causes(), c.causes);
  }
}

TEST(StorageError, PredicatesFollowTheFaultAndKind) {
  using F = StorageError::Fault;
  // The empty message shows that the answer comes from the fault alone, not from the text.
  EXPECT_TRUE(StorageError::engine("", {}, F::Busy).is_busy());
  EXPECT_FALSE(StorageError::engine("x").is_busy());
  // This error carries Fault::Other and counts as read-only through its kind; the next check gets
  // there through the fault of an EngineError.
  EXPECT_TRUE(StorageError::write_disabled().is_read_only());
  EXPECT_TRUE(StorageError::engine("", {}, F::ReadOnly).is_read_only());
  EXPECT_FALSE(StorageError::engine("", {}, F::Busy).is_read_only());
  EXPECT_TRUE(StorageError::database_closed().is_closed());
  EXPECT_TRUE(StorageError::engine("", {}, F::PermissionDenied).is_permission_denied());
  // The first three qualify by kind while their fault stays Other; the last is a plain EngineError
  // that qualifies only by InvalidValue.
  for (const StorageError& e : {StorageError::unknown_value_encoding(9), StorageError::type_mismatch("x"),
                                StorageError::sum_out_of_range(), StorageError::engine("", {}, F::InvalidValue)}) {
    EXPECT_TRUE(e.is_value_fault()) << e.message();
  }
  // With no fault argument, engine() falls back to Fault::Other, which no predicate accepts.
  EXPECT_FALSE(StorageError::engine("x").is_value_fault());
  // A fault keeps the error's kind, and so its JavaScript class.
  const StorageError denied = StorageError::generic("Error", "no").with_fault(F::PermissionDenied);
  EXPECT_TRUE(denied.is_permission_denied());
  EXPECT_EQ(denied.class_name(), "Error");
}

}  // namespace
}  // namespace kv
