// SQLite's result codes as StorageErrors: the code's fault (busy, read-only,
// permission denied) for the layers above, its number and fixed English
// description as the error's cause.
#pragma once

#include <string>
#include <string_view>

#include "engine/errors.h"

namespace kv {

// A failure SQLite reported: `message` is sqlite3_errmsg() (or
// sqlite3_errstr() when the connection has none); the cause is
// "Error code {extended_code}: {description}".
StorageError sqlite_error(int extended_code, std::string message);

// "Error code {code}: {description}" for an extended SQLite result code.
std::string sqlite_code_cause(int extended_code);
// A fixed English description of a result code (by its primary code).
std::string_view sqlite_code_description(int extended_code);

}  // namespace kv
