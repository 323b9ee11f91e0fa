// The nine exported functions, in the order they are registered, and the
// internal stats function registered beside them.
#pragma once

#include <node_api.h>

namespace kv::js {

napi_value open(napi_env env, napi_callback_info info);
napi_value close(napi_env env, napi_callback_info info);
napi_value snapshot_read(napi_env env, napi_callback_info info);
napi_value atomic_write(napi_env env, napi_callback_info info);
napi_value dequeue_next_message(napi_env env, napi_callback_info info);
napi_value finish_message(napi_env env, napi_callback_info info);
napi_value start_watch(napi_env env, napi_callback_info info);
napi_value dequeue_next_watch_message(napi_env env, napi_callback_info info);
napi_value end_watch(napi_env env, napi_callback_info info);
napi_value stats(napi_env env, napi_callback_info info);
// Internal, for the store layer (grouped_calls.cc).
napi_value snapshot_read_group(napi_env env, napi_callback_info info);
napi_value atomic_write_group(napi_env env, napi_callback_info info);
napi_value backup_step(napi_env env, napi_callback_info info);
napi_value export_page(napi_env env, napi_callback_info info);

}  // namespace kv::js
