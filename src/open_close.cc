// open and close: synchronous, on the JavaScript thread.
//
// open resolves the file name through a temporary connection, picks the
// file's shared ChangeNotifier (in-memory databases get a private one),
// starts the database service (with readers for a file database) and registers it under the next database id.
// An etcd:// path opens the etcd engine instead, with the notifier shared
// by the opens of that path.

#include <sqlite3.h>

#include <string>

#include "etcd/client_setup.h"
#include "etcd/engine.h"
#include "etcd/url.h"
#include "service/reader_count.h"
#include "sqlite/backend.h"
#include "src/args.h"
#include "src/functions.h"
#include "src/js_error.h"
#include "src/log.h"
#include "src/registries.h"

namespace kv::js {

namespace {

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
Result<std::optional<std::string>, ErrorValue> resolve_file_name(const std::string& path, int flags) {
  if (const size_t nul = path.find('\0'); nul != std::string::npos) {
    const std::string text = "nul byte found in provided data at position: " + std::to_string(nul);
    return Err{ErrorValue::generic(text, {text})};
  }
  auto connection = open_connection(path, flags);
  if (!connection.ok()) return Err{ErrorValue::from(connection.error())};
  const char* name = sqlite3_db_filename(connection.value().get(), "main");
  if (name == nullptr || !valid_utf8(name)) return std::optional<std::string>();
  return std::optional<std::string>(name);
}  // the temporary connection closes here; a failure to close is ignored

constexpr uint64_t kEtcdReaders = 7;

// The service over the etcd database of `path`.
Result<KvDatabase, ErrorValue> open_etcd(const std::string& path) {
  auto url = etcd::parse_etcd_url(path);
  if (!url.ok()) return Err{ErrorValue::generic(url.error())};
  auto options = etcd::client_options_for(url.value());
  if (!options.ok()) return Err{ErrorValue::generic(options.error())};
  auto notifier = notifier_registry().get_or_insert(url->identity(), [] { return ChangeNotifier::create(); });
  auto open_engine = [&](bool primary) -> Result<std::unique_ptr<StorageEngine>, StorageError> {
    TRY(std::unique_ptr<etcd::EtcdEngine> engine, etcd::EtcdEngine::open(url.value(), notifier, primary, options.value()));
    return std::unique_ptr<StorageEngine>(std::move(engine));
  };
  // Reads wait on the network, not on a processor: readers beside the
  // primary let reads in flight overlap (64 point reads in flight: 0.28 of
  // a bare gateway client's rate with three readers, 0.51 with seven).
  auto db = KvDatabase::create(open_engine, notifier, KvDatabaseConfig{1 + kEtcdReaders});
  if (!db.ok()) return Err{ErrorValue::from(db.error())};
  return std::move(db).value();
}

Result<uint32_t, ErrorValue> open_database(const std::string& path, std::optional<bool> in_memory,
                                           bool logging) {
  if (etcd::is_etcd_url(path)) {
    // The path may hold a password: shown with it masked.
    if (logging) write_log_line("[napi] open: path=" + etcd::redact_etcd_path(path) + "\n");
    TRY(KvDatabase db, open_etcd(path));
    const uint32_t id = database_ids().next();
    database_registry().insert(id, std::move(db));
    if (logging) write_log_line("[napi] open: db_id=" + std::to_string(id) + "\n");
    return id;
  }
  if (logging) {
    write_log_line("[napi] open: path=" + path + " in_memory=" +
                   render_optional(in_memory ? std::optional<std::string>(*in_memory ? "true" : "false")
                                             : std::nullopt) +
                   "\n");
  }
  const int flags = open_flags(in_memory.value_or(false));
  TRY(std::optional<std::string> opened_path, resolve_file_name(path, flags));

  std::shared_ptr<ChangeNotifier> notifier;
  if (opened_path && !opened_path->empty()) {
    notifier = notifier_registry().get_or_insert(*opened_path, [] { return ChangeNotifier::create(); });
  } else {
    notifier = ChangeNotifier::create();
  }

  // A file database gets readers beside its primary; an in-memory one has
  // a single connection.
  const bool file = opened_path && !opened_path->empty();
  auto db = KvDatabase::create(path, flags, std::move(notifier), KvDatabaseConfig{file ? 1 + reader_count() : 1});
  if (!db.ok()) return Err{ErrorValue::from(db.error())};

  const uint32_t id = database_ids().next();
  database_registry().insert(id, std::move(db).value());
  if (logging) {
    write_log_line("[napi] open: db_id=" + std::to_string(id) + " opened_path=" +
                   render_optional(opened_path ? std::optional<std::string>(js::quoted(*opened_path))
                                               : std::nullopt) +
                   "\n");
  }
  return id;
}

}  // namespace

napi_value open(napi_env env, napi_callback_info info) {
  const Args args(env, info);
  ARG_OR_THROW(const std::string path, args.string(0));
  ARG_OR_THROW(const std::optional<bool> in_memory, args.optional_boolean(1));
  ARG_OR_THROW(const bool logging, args.boolean(2));

  auto id = open_database(path, in_memory, logging);
  if (!id.ok()) return throw_error(env, id.error()), nullptr;
  napi_value result = nullptr;
  napi_create_uint32(env, id.value(), &result);
  return result;
}

napi_value close(napi_env env, napi_callback_info info) {
  const Args args(env, info);
  ARG_OR_THROW(const uint32_t db_id, args.id(0));
  ARG_OR_THROW(const bool logging, args.boolean(1));

  if (logging) write_log_line("[napi] close: db_id=" + std::to_string(db_id) + "\n");
  if (auto db = database_registry().remove(db_id)) {
    // Blocks until the service's threads have ended. It cannot have been
    // closed before: only the registry's copy is ever closed, once.
    (void)db->close();
  }
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  return undefined;
}

}  // namespace kv::js
