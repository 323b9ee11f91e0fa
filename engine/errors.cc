/*
 * Builds storage errors through named factories and turns them back into text and a JavaScript
 * class name. A factory fixes the kind and fills just the fields that kind needs, so the fixed
 * wordings are produced when message() is called, not stored. Only engine() takes a fault and a
 * code; errors from the other factories start with Fault::Other until with_fault changes it.
 */
#include "engine/errors.h"

#include <utility>

namespace kv {

StorageError StorageError::engine(std::string message, std::vector<std::string> causes, Fault fault,
                                  std::optional<int> code) {
  StorageError e(Kind::EngineError);
  e.text_ = std::move(message);
  e.causes_ = std::move(causes);
  e.fault_ = fault;
  e.code_ = code;
  return e;
}

StorageError StorageError::generic(std::string class_name, std::string message,
                                               std::vector<std::string> causes) {
  StorageError e(Kind::GenericError);
  e.class_name_ = std::move(class_name);
  e.text_ = std::move(message);
  e.causes_ = std::move(causes);
  return e;
}

StorageError StorageError::database_closed() {
  return StorageError(Kind::DatabaseClosed);
}

StorageError StorageError::write_disabled() {
  return StorageError(Kind::WriteDisabled);
}

StorageError StorageError::unknown_value_encoding(int64_t encoding) {
  StorageError e(Kind::UnknownValueEncoding);
  e.encoding_ = encoding;
  return e;
}

StorageError StorageError::type_mismatch(std::string message) {
  StorageError e(Kind::TypeMismatch);
  e.text_ = std::move(message);
  return e;
}

StorageError StorageError::sum_out_of_range() {
  return StorageError(Kind::SumOutOfRange);
}

StorageError StorageError::no_workers() {
  return generic("Error", "num_workers must be at least 1");
}

// An unknown encoding is formatted from the stored number, so 9 gives "The value encoding 9 is
// unknown."
std::string StorageError::message() const {
  switch (kind_) {
    case Kind::EngineError:
    case Kind::GenericError:
    case Kind::TypeMismatch:
      return text_;
    case Kind::DatabaseClosed:
      return "Database is closed.";
    case Kind::WriteDisabled:
      return "Can not write to a read-only database.";
    case Kind::UnknownValueEncoding:
      return "The value encoding " + std::to_string(encoding_) + " is unknown.";
    case Kind::SumOutOfRange:
      return "The result of a Sum operation would exceed its range limit";
  }
  return text_;
}

// For a GenericError the view points into this object's own string, so it must not outlive the
// error or a change to it.
std::string_view StorageError::class_name() const {
  if (kind_ == Kind::GenericError) return class_name_;
  return "TypeError";
}

}  // namespace kv
