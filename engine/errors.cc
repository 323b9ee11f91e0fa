/*
 * Builds error values for the storage code and turns them into text. The factories start from a
 * private constructor that sets just the kind, then fill the fields which that kind uses.
 * message() and class_name() later choose their answer from the kind, so a field left empty for a
 * kind is not read for it. A failure with an SQLite code also gets a cause line, composed by
 * sqlite_code_cause() from the table in sqlite_code_description(). Texts are taken by value and
 * moved in, so an error owns its strings.
 */
#include "engine/errors.h"

#include <utility>

namespace kv {

// The code is kept twice: as a number, which is_busy() and sqlite_code() read, and as text in the
// single cause. The full extended value is stored, so callers can still tell subtypes such as 517
// and 261 apart.
StorageError StorageError::sqlite(int extended_code, std::string message) {
  StorageError e(Kind::SqliteError);
  e.text_ = std::move(message);
  e.sqlite_code_ = extended_code;
  e.causes_.push_back(sqlite_code_cause(extended_code));
  return e;
}

// Shares the kind of sqlite() but leaves sqlite_code_ unset, so is_busy() is false for these
// errors whatever the message says. Without a cause the list stays empty rather than holding an
// empty string.
StorageError StorageError::sqlite_other(std::string message,
                                                    std::optional<std::string> cause) {
  StorageError e(Kind::SqliteError);
  e.text_ = std::move(message);
  if (cause) e.causes_.push_back(std::move(*cause));
  return e;
}

// The one factory whose class name comes from the caller. The causes keep the order they are given
// in.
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

// Returns a fresh string each time, because some texts are fixed and one is composed from
// encoding_; unknown_value_encoding(9) gives "The value encoding 9 is unknown."
std::string StorageError::message() const {
  switch (kind_) {
    case Kind::SqliteError:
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
  // Reached only if kind_ holds none of the listed values. The switch has no default, so a
  // compiler that checks enum switches can point out a newly added kind.
  return text_;
}

// For GenericError the view points into this object, so it must not outlive the error or a change
// to it. The other kinds return a literal.
std::string_view StorageError::class_name() const {
  if (kind_ == Kind::GenericError) return class_name_;
  return "TypeError";
}

std::string sqlite_code_cause(int extended_code) {
  return "Error code " + std::to_string(extended_code) + ": " +
         std::string(sqlite_code_description(extended_code));
}

std::string_view sqlite_code_description(int extended_code) {
  // Indexed by the primary result code (the low byte of the extended code).
  static constexpr std::string_view kPrimary[] = {
      "Not an error",                                          // 0 OK
      "SQL error or missing database",                         // 1 ERROR
      "Internal logic error in SQLite",                        // 2 INTERNAL
      "Access permission denied",                              // 3 PERM
      "A callback requested that the operation be aborted",    // 4 ABORT
      "The database file is locked",                           // 5 BUSY
      "A table in the database is locked",                     // 6 LOCKED
      "Out of memory",                                         // 7 NOMEM
      "Attempt to write to a read-only database",              // 8 READONLY
      "The operation was interrupted",                         // 9 INTERRUPT
      "A disk I/O error occurred",                             // 10 IOERR
      "The database disk image is malformed",                  // 11 CORRUPT
      "Unknown operation requested of the file system layer",  // 12 NOTFOUND
      "The database or disk is full",                          // 13 FULL
      "Unable to open the database file",                      // 14 CANTOPEN
      "Database lock protocol error",                          // 15 PROTOCOL
      "The database is empty",                                 // 16 EMPTY
      "The database schema changed",                           // 17 SCHEMA
      "A string or blob is too big",                           // 18 TOOBIG
      "A constraint was violated",                             // 19 CONSTRAINT
      "Data type mismatch",                                    // 20 MISMATCH
      "The library was used incorrectly",                      // 21 MISUSE
      "Large files are not supported by the host system",      // 22 NOLFS
      "Authorization denied",                                  // 23 AUTH
      "Auxiliary database format error",                       // 24 FORMAT
      "Bind or column index out of range",                     // 25 RANGE
      "The file is not a database",                            // 26 NOTADB
      "Notification message",                                  // 27 NOTICE
      "Warning message",                                       // 28 WARNING
  };
  // The mask drops the subtype bits: 2067 is 8 * 256 + 19, so it is looked up as 19. A negative
  // code also lands in 0..255, for example -1 becomes 255 and ends as unknown.
  const int primary = extended_code & 0xff;
  // The table's position is the code, so entries must stay in order without gaps. Codes 100 and
  // 101 lie far past its end and are matched separately below.
  if (primary >= 0 && primary < static_cast<int>(std::size(kPrimary))) return kPrimary[primary];
  if (primary == 100) return "Another row is ready";
  if (primary == 101) return "The statement has finished executing";
  return "Unknown error code";
}

}  // namespace kv
