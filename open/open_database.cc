#include "open/open_database.h"

#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "etcd/client_setup.h"
#include "etcd/engine.h"
#include "etcd/path_options.h"
#include "etcd/url.h"
#include "service/reader_count.h"
#include "sqlite/backend.h"

namespace kv {

namespace {

// Reads wait on the network, not on a processor: readers beside the
// primary let reads in flight overlap (64 point reads in flight: 0.28 of
// a bare gateway client's rate with three readers, 0.51 with seven).
constexpr uint64_t kEtcdReaders = 7;

// The change notifier shared by every open of the database `key` names in
// this process, made on its first open. Kept for the process's life:
// notifiers are small, and a later open of the same database must find
// the one earlier opens announce through.
std::shared_ptr<ChangeNotifier> shared_notifier(const std::string& key) {
  static auto* mu = new std::mutex;
  static auto* notifiers = new std::unordered_map<std::string, std::shared_ptr<ChangeNotifier>>;
  std::lock_guard lock(*mu);
  auto& notifier = (*notifiers)[key];
  if (!notifier) notifier = ChangeNotifier::create();
  return notifier;
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// The file name SQLite resolves for `path`: empty for an in-memory
// database, absent when SQLite gives none or it is not UTF-8.
Result<std::optional<std::string>, StorageError> resolve_file_name(const std::string& path, int flags) {
  TRY(Connection connection, open_connection(path, flags));
  const char* name = sqlite3_db_filename(connection.get(), "main");
  if (name == nullptr || !valid_utf8(name)) return std::optional<std::string>();
  return std::optional<std::string>(name);
}  // the temporary connection closes here; a failure to close is ignored

Result<OpenedDatabase, StorageError> open_sqlite(const std::string& path, const OpenOptions& options) {
  if (const size_t nul = path.find('\0'); nul != std::string::npos) {
    const std::string text = "nul byte found in provided data at position: " + std::to_string(nul);
    return Err{StorageError::generic("Error", text, {text})};
  }
  const int flags = open_flags(options.in_memory);
  TRY(std::optional<std::string> file_name, resolve_file_name(path, flags));

  // A file database shares its notifier with the other opens of the file
  // and may get readers beside its primary; an in-memory one has a private
  // notifier and a single connection.
  const bool file = file_name && !file_name->empty();
  auto notifier = file ? shared_notifier(*file_name) : ChangeNotifier::create();
  // Kept by the database to open its readers on demand, from their threads.
  auto open_engine = [path, flags, notifier](EngineRole role) -> Result<std::unique_ptr<StorageEngine>, StorageError> {
    TRY(Connection connection, open_connection(path, flags));
    TRY(std::unique_ptr<SqliteBackend> backend, SqliteBackend::create(std::move(connection), notifier, role));
    return std::unique_ptr<StorageEngine>(std::move(backend));
  };
  // A file database opens with its primary alone, and makes its readers
  // when reads would wait behind the primary's work (KvDatabaseConfig).
  KvDatabaseConfig config{file ? 1 + reader_count() : 1};
  config.readers_on_demand = true;
  TRY(KvDatabase db, KvDatabase::create(open_engine, notifier, config));
  return OpenedDatabase{std::move(db), EngineKind::Sqlite, std::move(file_name)};
}

Result<OpenedDatabase, StorageError> open_etcd(const std::string& path) {
  auto url = etcd::parse_etcd_url(path);
  if (!url.ok()) return Err{StorageError::generic("Error", url.error())};
  auto client_options = etcd::client_options_for(url.value());
  if (!client_options.ok()) return Err{StorageError::generic("Error", client_options.error())};
  auto notifier = shared_notifier(url->identity());
  auto open_engine = [&](EngineRole role) -> Result<std::unique_ptr<StorageEngine>, StorageError> {
    TRY(std::unique_ptr<etcd::EtcdEngine> engine,
        etcd::EtcdEngine::open(url.value(), notifier, role, client_options.value()));
    return std::unique_ptr<StorageEngine>(std::move(engine));
  };
  // Its calls wait on the cluster for as long as it takes to answer: its
  // workers keep threads of their own rather than hold the shared pool's.
  KvDatabaseConfig config{1 + kEtcdReaders};
  config.own_threads = true;
  TRY(KvDatabase db, KvDatabase::create(open_engine, notifier, config));
  return OpenedDatabase{std::move(db), EngineKind::Etcd, std::nullopt};
}

}  // namespace

PathInfo describe_path(const std::string& path) {
  if (etcd::is_etcd_url(path)) return PathInfo{EngineKind::Etcd, etcd::redact_etcd_path(path)};
  return PathInfo{EngineKind::Sqlite, path};
}

Result<OpenedDatabase, StorageError> open_database(const std::string& path, const OpenOptions& options) {
  switch (describe_path(path).engine) {
    case EngineKind::Etcd:
      return open_etcd(path);
    case EngineKind::Sqlite:
      break;
  }
  return open_sqlite(path, options);
}

}  // namespace kv
