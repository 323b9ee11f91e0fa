// The schema of a new in-memory database, copied instead of built.
//
// Every private in-memory database starts empty, so migrating it always
// runs the same statements to the same end, and parsing and running them
// is most of what opening such a database costs. Instead, one in-memory
// database is migrated once per process (on first use) and kept; each new
// one receives a copy of its pages through SQLite's backup interface. The
// copy is the migrated database byte for byte, so the copied database
// needs no migration; it parses its schema on first use, on the thread
// that owns it.
//
// Thread-safety: callable from any thread; the kept database is used under
// a lock of its own.
#pragma once

struct sqlite3;

namespace kv {

// Copies the migrated schema into the "main" database of `db`.
// REQUIRES: that database is a new, private, in-memory one (nothing else
// can see it, and it has no content to lose), and `db` has no transaction
// open. Returns false when no copy was made (the template could not be
// built, or the copy failed and was rolled back); `db` is then as it was.
bool copy_migrated_schema(sqlite3* db);

}  // namespace kv
