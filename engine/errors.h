// StorageError: the single error type of the storage engines and the
// database service. Each variant has a fixed message and a JavaScript class
// name; an error may carry causes (outermost first), which the binding
// renders after "Caused by:".
//
// Thread-safety: plain value type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

class StorageError {
 public:
  enum class Kind {
    SqliteError,
    GenericError,
    DatabaseClosed,
    WriteDisabled,
    UnknownValueEncoding,
    TypeMismatch,
    SumOutOfRange,
  };

  // A failure SQLite reported: `message` is sqlite3_errmsg() (or
  // sqlite3_errstr() when the connection has none); the cause is
  // "Error code {extended_code}: {description}".
  static StorageError sqlite(int extended_code, std::string message);
  // A failure detected around SQLite (a missing row, a column of an
  // unexpected type, ...): no SQLite code; `cause` optional.
  static StorageError sqlite_other(std::string message,
                                         std::optional<std::string> cause = std::nullopt);
  static StorageError generic(std::string class_name, std::string message,
                                    std::vector<std::string> causes = {});
  static StorageError database_closed();
  static StorageError write_disabled();
  static StorageError unknown_value_encoding(int64_t encoding);
  static StorageError type_mismatch(std::string message);
  static StorageError sum_out_of_range();

  Kind kind() const { return kind_; }
  std::string message() const;
  std::string_view class_name() const;
  const std::vector<std::string>& causes() const { return causes_; }
  // The extended result code of an SQLite failure, if SQLite reported one.
  std::optional<int> sqlite_code() const { return sqlite_code_; }
  bool is_busy() const { return sqlite_code_ && (*sqlite_code_ & 0xff) == 5; }

 private:
  explicit StorageError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;        // SqliteError / GenericError / TypeMismatch message
  std::string class_name_;  // GenericError only
  int64_t encoding_ = 0;    // UnknownValueEncoding only
  std::optional<int> sqlite_code_;
  std::vector<std::string> causes_;
};

// "Error code {code}: {description}" for an extended SQLite result code.
std::string sqlite_code_cause(int extended_code);
// A fixed English description of a result code (by its primary code).
std::string_view sqlite_code_description(int extended_code);

// The type's earlier name, still used by the SQLite engine and the service.
using SqliteBackendError = StorageError;

}  // namespace kv
