// Module entry: registers the nine functions on `exports` (and the
// internal functions (stats, the store layer's group calls), not enumerable, so that the module's listed
// surface stays the nine), counts this
// JavaScript environment in to the shared task runtime (and out again when
// the environment is torn down), and installs the environment's settlement
// channel.

#include <node_api.h>

#include <iterator>
#include <string>

#include "engine/host.h"
#include "src/functions.h"
#include "src/js_error.h"
#include "src/pending_promise.h"
#include "src/task_runtime.h"

namespace kv::js {
namespace {

struct Export {
  const char* js_name;
  const char* operation;
  napi_callback fn;
};

constexpr Export kExports[] = {
    {"open", "open", open},
    {"close", "close", close},
    {"snapshotRead", "snapshot_read", snapshot_read},
    {"atomicWrite", "atomic_write", atomic_write},
    {"dequeueNextMessage", "dequeue_next_message", dequeue_next_message},
    {"finishMessage", "finish_message", finish_message},
    {"startWatch", "start_watch", start_watch},
    {"dequeueNextWatchMessage", "dequeue_next_watch_message", dequeue_next_watch_message},
    {"endWatch", "end_watch", end_watch},
};

void leave_environment(void*) { TaskRuntime::leave_environment(); }

napi_value init(napi_env env, napi_value exports) {
  host::keep_module_loaded();
  for (const Export& e : kExports) {
    napi_value fn = nullptr;
    napi_status status = napi_create_function(env, e.js_name, NAPI_AUTO_LENGTH, e.fn, nullptr, &fn);
    if (status == napi_ok) status = napi_set_named_property(env, exports, e.js_name, fn);
    if (status != napi_ok) {
      throw_error(env, ErrorValue{status, std::string("Failed to register function `") + e.operation + "`", {}});
      return nullptr;
    }
  }
  // napi_default: not enumerable, not writable, not configurable.
  const napi_property_descriptor internal[] = {
      {"stats", nullptr, stats, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"snapshotReadGroup", nullptr, snapshot_read_group, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"atomicWriteGroup", nullptr, atomic_write_group, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"backupStep", nullptr, backup_step, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"exportPage", nullptr, export_page, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  if (napi_status status = napi_define_properties(env, exports, std::size(internal), internal); status != napi_ok) {
    throw_error(env, ErrorValue{status, "Failed to register the internal functions", {}});
    return nullptr;
  }
  TaskRuntime::enter_environment();
  if (napi_add_env_cleanup_hook(env, leave_environment, nullptr) != napi_ok) {
    TaskRuntime::leave_environment();
    return nullptr;
  }
  // The thread-safe function through which this environment's promises are
  // settled on its JavaScript thread.
  if (napi_status status = SettlementChannel::install(env); status != napi_ok) {
    throw_error(env, ErrorValue{status, "Failed to create the settlement channel", {}});
    return nullptr;
  }
  return exports;
}

}  // namespace
}  // namespace kv::js

NAPI_MODULE_INIT() { return kv::js::init(env, exports); }
