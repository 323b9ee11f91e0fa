/*
 * Turns SQLite result codes into StorageError values with fixed English text. sqlite_error is the
 * entry point: it takes the caller's message, builds the cause line through sqlite_code_cause,
 * which asks sqlite_code_description for the wording, and picks the fault through fault_of. Fault
 * and description depend on the primary code alone, while the number that is shown and stored
 * stays the full extended code.
 */
#include "sqlite/sqlite_errors.h"

#include <iterator>
#include <utility>

namespace kv {

namespace {

// The mask drops the extended part, so 517 (2 * 256 + 5) is classified as 5 and becomes Busy.
StorageError::Fault fault_of(int extended_code) {
  switch (extended_code & 0xff) {
    case 5:  // SQLITE_BUSY, and its extended codes
      return StorageError::Fault::Busy;
    case 8:  // SQLITE_READONLY
      return StorageError::Fault::ReadOnly;
    case 3:   // SQLITE_PERM
    case 23:  // SQLITE_AUTH
      return StorageError::Fault::PermissionDenied;
    // LOCKED (6) lands here too: a conflict over a table lock is not reported as Busy.
    default:
      return StorageError::Fault::Other;
  }
}

}  // namespace

// The code is passed on unmasked, so a caller can still tell 261 from 517 although both carry the
// Busy fault.
StorageError sqlite_error(int extended_code, std::string message) {
  return StorageError::engine(std::move(message), {sqlite_code_cause(extended_code)}, fault_of(extended_code),
                              extended_code);
}

std::string sqlite_code_cause(int extended_code) {
  return "Error code " + std::to_string(extended_code) + ": " +
         std::string(sqlite_code_description(extended_code));
}

// The view points at string literals, so it stays valid for the life of the process. A code is its
// entry's position in the table: adding or removing one in the middle would shift every later
// description.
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
  const int primary = extended_code & 0xff;
  // The table covers 0 to 28; the bound keeps the remaining values of the low byte, up to 255,
  // from reading past its end.
  if (primary >= 0 && primary < static_cast<int>(std::size(kPrimary))) return kPrimary[primary];
  // ROW and DONE lie far past the table's end, so they are matched by hand instead of padding the
  // table up to them.
  if (primary == 100) return "Another row is ready";
  if (primary == 101) return "The statement has finished executing";
  return "Unknown error code";
}

}  // namespace kv
