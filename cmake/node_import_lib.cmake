# kv_node_import_library(<target> <node-api include dir>): on Windows an
# addon links against the functions node.exe exports through an import
# library. It is made here with dlltool from the list of Node-API functions
# that the npm package node-api-headers carries (def/node_api.def), with
# the few libuv functions the addon calls added (node.exe exports libuv
# too), so no Node.js build for Windows is needed to link.
function(kv_node_import_library target include_dir)
  get_filename_component(package_dir "${include_dir}" DIRECTORY)
  set(def_in "${package_dir}/def/node_api.def")
  if(NOT EXISTS "${def_in}")
    message(FATAL_ERROR "${def_in} not found: node-api-headers without its definitions")
  endif()
  find_program(KV_DLLTOOL NAMES ${KV_CROSS_TRIPLE}-dlltool dlltool REQUIRED)
  file(READ "${def_in}" def)
  string(APPEND def "\nuv_close\nuv_idle_init\nuv_idle_start\nuv_idle_stop\nuv_unref\n")
  set(def_out "${CMAKE_CURRENT_BINARY_DIR}/node.def")
  set(lib_out "${CMAKE_CURRENT_BINARY_DIR}/libnode.a")
  file(WRITE "${def_out}" "${def}")
  execute_process(COMMAND "${KV_DLLTOOL}" -d "${def_out}" -l "${lib_out}" -D node.exe
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dlltool could not make the Node-API import library: ${err}")
  endif()
  target_link_libraries(${target} PRIVATE "${lib_out}")
endfunction()
