// open_database: the one place that turns a path into an open database
// service. It parses the path, chooses the storage engine it names, decides
// the engine's reader count and the key under which opens of the same
// database share their change notifier, and opens the primary and the
// readers. Adding an engine touches this file and the engine's own folder.
//
// Paths: "etcd://" and "etcds://" URLs open the etcd engine; anything else
// is an SQLite file name (or ":memory:", or a "file:" URI).
//
// Thread-safety: open_database may be called from any thread; the shared
// notifiers are kept in a process-wide map under a lock.
#pragma once

#include <optional>
#include <string>

#include "engine/errors.h"
#include "proto/result.h"
#include "service/kv_database.h"

namespace kv {

struct OpenOptions {
  bool in_memory = false;  // SQLite only: open the file name as a private in-memory database
};

enum class EngineKind { Sqlite, Etcd };

// What a path names, before anything is opened.
struct PathInfo {
  EngineKind engine = EngineKind::Sqlite;
  // The path as log lines may show it: etcd URLs with their password masked.
  std::string shown;
};
PathInfo describe_path(const std::string& path);

struct OpenedDatabase {
  KvDatabase db;
  EngineKind engine = EngineKind::Sqlite;
  // SQLite: the file name SQLite resolved (empty for an in-memory
  // database), absent when it gave none or it is not UTF-8. etcd: absent.
  std::optional<std::string> file_name;
};

Result<OpenedDatabase, StorageError> open_database(const std::string& path, const OpenOptions& options);

}  // namespace kv
