# KV_GLIBC_FLOOR (for example 2.28): the prebuilt binaries' oldest glibc.
#
# The build machine's glibc is newer, and the linker binds each call to the
# newest version of a symbol, which older glibc lacks. So the addon is
# linked against stand-ins for glibc's libraries that offer each symbol at
# its newest version up to the floor (scripts/glibc-stubs.js, made at
# configure time for this compiler); at run time it loads against the real
# libraries, which keep every old version. The few functions that the
# static libraries call and that the floor's glibc lacks are replaced by
# src/glibc_compat.c. The prebuild scripts check the result with the
# binary's own symbol table.
set(KV_GLIBC_FLOOR "" CACHE STRING "Oldest glibc the addon must load on (prebuilt binaries), e.g. 2.28")
if(KV_GLIBC_FLOOR AND TARGET kvstore_native)
  set(stubs "${CMAKE_BINARY_DIR}/glibc-${KV_GLIBC_FLOOR}")
  execute_process(
    COMMAND node "${CMAKE_SOURCE_DIR}/scripts/glibc-stubs.js" --cc "${CMAKE_C_COMPILER}"
            --floor "${KV_GLIBC_FLOOR}" --out "${stubs}"
    RESULT_VARIABLE stubs_result)
  if(NOT stubs_result EQUAL 0)
    message(FATAL_ERROR "could not make the glibc ${KV_GLIBC_FLOOR} stand-ins")
  endif()
  # Linked as objects, not an archive: the calls they answer come from the
  # static C++ runtime, which the linker reads last.
  add_library(kv_glibc_compat OBJECT "${CMAKE_SOURCE_DIR}/src/glibc_compat.c")
  target_compile_options(kv_glibc_compat PRIVATE -Wall -Wextra $<$<BOOL:${KV_WERROR}>:-Werror>)
  target_link_libraries(kvstore_native PRIVATE kv_glibc_compat)
  target_link_options(kvstore_native PRIVATE "-L${stubs}")
endif()
