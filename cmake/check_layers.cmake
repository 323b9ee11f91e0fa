# Fails when a file of the binding (src/) includes a storage engine's
# header: the binding reaches the engines through open/ only. Run at
# configure time and as a test (cmake -DSOURCE_DIR=... -P check_layers.cmake).
file(GLOB binding_files "${SOURCE_DIR}/src/*.cc" "${SOURCE_DIR}/src/*.h")
set(offenders "")
foreach(f IN LISTS binding_files)
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](sqlite|etcd)/")
  if(lines)
    list(APPEND offenders "${f}: ${lines}")
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " text)
  message(FATAL_ERROR "src/ includes a storage engine's header (open a database through open/open_database.h):\n  ${text}")
endif()
