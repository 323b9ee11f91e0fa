// open and close: synchronous, on the JavaScript thread.
//
// open hands the path to open_database (open/), which chooses the storage
// engine and starts the database service, writes the log lines and
// registers the service under the next database id.

#include <string>

#include "open/open_database.h"
#include "src/args.h"
#include "src/functions.h"
#include "src/js_error.h"
#include "src/log.h"
#include "src/registries.h"

namespace kv::js {

namespace {

Result<uint32_t, ErrorValue> open_database(const std::string& path, std::optional<bool> in_memory,
                                           bool logging) {
  const PathInfo info = describe_path(path);
  if (logging) {
    if (info.engine == EngineKind::Etcd) {
      // The path may hold a password: shown with it masked.
      write_log_line("[napi] open: path=" + info.shown + "\n");
    } else {
      write_log_line("[napi] open: path=" + info.shown + " in_memory=" +
                     render_optional(in_memory ? std::optional<std::string>(*in_memory ? "true" : "false")
                                               : std::nullopt) +
                     "\n");
    }
  }
  auto opened = kv::open_database(path, OpenOptions{in_memory.value_or(false)});
  if (!opened.ok()) return Err{ErrorValue::from(opened.error())};
  const uint32_t id = database_ids().next();
  database_registry().insert(id, std::move(opened->db));
  if (logging) {
    if (opened->engine == EngineKind::Etcd) {
      write_log_line("[napi] open: db_id=" + std::to_string(id) + "\n");
    } else {
      const auto& file_name = opened->file_name;
      write_log_line("[napi] open: db_id=" + std::to_string(id) + " opened_path=" +
                     render_optional(file_name ? std::optional<std::string>(js::quoted(*file_name))
                                               : std::nullopt) +
                     "\n");
    }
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
