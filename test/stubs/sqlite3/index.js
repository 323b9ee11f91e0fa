'use strict';
// Stands in for a dependency that @keyv/test-suite declares and never loads.
// The real package would compile a second SQLite at install time (its
// install script first tries to fetch a prebuilt binary from outside the
// npm registry); failing loudly here shows at once if a suite ever starts
// to need it.
throw new Error('sqlite3 is not installed in this project (see test/stubs/sqlite3)');
