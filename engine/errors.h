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
#include <utility>
#include <vector>

namespace kv {

class StorageError {
 public:
  enum class Kind {
    EngineError,  // a failure the storage itself reported, or one found around it
    GenericError,
    DatabaseClosed,
    WriteDisabled,
    UnknownValueEncoding,
    TypeMismatch,
    SumOutOfRange,
  };

  // What an EngineError means to the layers above, whichever engine
  // reported it: the service and the binding decide by this, never by an
  // engine's own codes.
  enum class Fault {
    Other,
    Busy,              // another connection holds what was needed; retrying may succeed
    ReadOnly,          // the storage refused a write
    PermissionDenied,  // the storage refused access
    InvalidValue,      // a stored value cannot be read back
  };

  // A failure of the storage engine: `message` as the engine words it,
  // then `causes` (outermost first); `code` is the engine's own number for
  // it, if it has one (kept for diagnostics, never interpreted above the
  // engine).
  static StorageError engine(std::string message, std::vector<std::string> causes = {},
                             Fault fault = Fault::Other, std::optional<int> code = std::nullopt);
  static StorageError generic(std::string class_name, std::string message,
                              std::vector<std::string> causes = {});
  static StorageError database_closed();
  static StorageError write_disabled();
  static StorageError unknown_value_encoding(int64_t encoding);
  static StorageError type_mismatch(std::string message);
  static StorageError sum_out_of_range();
  // "num_workers must be at least 1": a service asked for no workers.
  static StorageError no_workers();

  // The same error with `fault`: for an engine whose own failures keep
  // another kind (their JavaScript class) but mean one of the faults.
  StorageError with_fault(Fault fault) && {
    fault_ = fault;
    return std::move(*this);
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  std::string_view class_name() const;
  const std::vector<std::string>& causes() const { return causes_; }
  Fault fault() const { return fault_; }
  // The engine's own code of an EngineError, if it reported one.
  std::optional<int> engine_code() const { return code_; }

  bool is_busy() const { return fault_ == Fault::Busy; }
  bool is_read_only() const { return kind_ == Kind::WriteDisabled || fault_ == Fault::ReadOnly; }
  bool is_closed() const { return kind_ == Kind::DatabaseClosed; }
  bool is_permission_denied() const { return fault_ == Fault::PermissionDenied; }
  // A value that cannot be read or computed: an unknown encoding, a
  // malformed stored value, an operand of the wrong type or range.
  bool is_value_fault() const {
    return kind_ == Kind::UnknownValueEncoding || kind_ == Kind::TypeMismatch ||
           kind_ == Kind::SumOutOfRange || fault_ == Fault::InvalidValue;
  }

 private:
  explicit StorageError(Kind kind) : kind_(kind) {}

  Kind kind_;
  Fault fault_ = Fault::Other;
  std::string text_;        // EngineError / GenericError / TypeMismatch message
  std::string class_name_;  // GenericError only
  int64_t encoding_ = 0;    // UnknownValueEncoding only
  std::optional<int> code_;
  std::vector<std::string> causes_;
};

}  // namespace kv
